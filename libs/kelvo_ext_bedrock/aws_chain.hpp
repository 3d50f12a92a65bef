// The AWS credential chain for Bedrock, used when neither a bearer key nor
// static keys are given: the shared config and credentials files of the
// profile (static keys, credential_process, SSO, web identity), web identity
// from the environment, container credentials and the EC2 instance metadata
// service (IMDSv2; off when AWS_EC2_METADATA_DISABLED is "true").
//
// Endpoints follow the AWS variables, so tests point them at loopback:
// AWS_EC2_METADATA_SERVICE_ENDPOINT, AWS_CONTAINER_CREDENTIALS_FULL_URI,
// AWS_ENDPOINT_URL_STS, AWS_ENDPOINT_URL_SSO (or AWS_ENDPOINT_URL).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "kelvo_base/async/task.hpp"
#include "kelvo_ext_bedrock/sigv4.hpp"

namespace kelvo_ext_bedrock::aws_chain {

using IniSection = std::map<std::string, std::string>;
// Sections by name as written ("default", "profile dev", "sso-session s").
using IniFile = std::map<std::string, IniSection>;

// A missing or unreadable file is empty.
IniFile read_ini_file(const std::string& path);

struct SharedConfig {
  std::string profile;               // "default" when none is named
  IniSection credentials;            // the profile's section of the credentials file
  IniSection config;                 // its section of the config file
  IniFile config_file;               // the whole config file (sso-session sections)
  std::optional<std::string> region; // the profile's region
};

// The profile's sections from AWS_SHARED_CREDENTIALS_FILE / AWS_CONFIG_FILE
// (default ~/.aws/credentials and ~/.aws/config).
SharedConfig load_shared_config(std::optional<std::string> profile);

struct ChainCredentials {
  AwsCredentials credentials;
  std::string provider;  // "profile", "credential_process", "sso", "web_identity", "container", "imds"
};

// Throws NotConfigured when no source of credentials is present at all, and
// kelvo_base::Error with the failing source's text otherwise.
struct NotConfigured : std::exception {
  const char* what() const noexcept override { return "no AWS credential source is configured"; }
};
kelvo_base::Task<ChainCredentials> load_credentials(SharedConfig shared, std::string region);

}  // namespace kelvo_ext_bedrock::aws_chain

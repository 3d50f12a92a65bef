#pragma once

#include "kelvo_ext_runner_docker/docker.hpp"
#include "kelvo_ext_runner_docker/extension.hpp"
#include "kelvo_ext_runner_docker/provider.hpp"

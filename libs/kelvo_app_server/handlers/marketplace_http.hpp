// The HTTP GET behind httpJson marketplace catalogues: the project's own HTTP
// client on a private one-worker runtime (the catalogue fetch runs on a
// blocking worker, which must not borrow the server's event loop).
#pragma once

#include <cstddef>
#include <string>

namespace kelvo_app_server::marketplace_http {

// The body of a 2xx answer to GET `url` with the User-Agent
// "kelvo-marketplace/0.1". Throws kelvo_base::Error for a transport failure,
// a status outside 2xx ("HTTP <status> <reason>") or a body over `limit`
// bytes. Redirects are not followed. Blocks; never call it on a runtime worker.
std::string get_catalogue(const std::string& url, std::size_t limit);

// Makes get_catalogue the marketplace library's HTTP client (once per process).
void install();

}  // namespace kelvo_app_server::marketplace_http

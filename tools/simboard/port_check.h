// SPDX-License-Identifier: MIT
// Whether the board's web port can be had, checked before visiond starts,
// because visiond itself runs on without its web server when the port is
// taken.
#pragma once

#include <string>

// True when nothing listens on the port; false with *error explaining why not.
bool port_is_free(int port, std::string *error);

// True when visiond's web server on 127.0.0.1:port answers with all its routes.
bool web_server_ready(int port);

// SPDX-License-Identifier: MIT
// WS-Discovery for ONVIF: the board answers a Probe for a
// NetworkVideoTransmitter (sent to its address, or multicast to
// 239.255.255.250 when it listens on every interface) with a ProbeMatch
// naming its device service, and announces itself with Hello at start and
// Bye before a reboot.
#pragma once

#include <string>

// Starts the discovery thread (discovery_func); logs and returns when the
// port cannot be had.
void discovery_start();

// Sends Bye (when multicast is in use); the board is going away.
void discovery_bye();

// The board's stable endpoint id ("urn:uuid:..."), from its serial.
std::string discovery_endpoint_id();

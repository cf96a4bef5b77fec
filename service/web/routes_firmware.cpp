// SPDX-License-Identifier: MIT
// The boot images waiting in the firmware folder and their signature checks,
// for the admin page to show before a write. Read-only.
#include <string>

#include <nlohmann/json.hpp>

#include "civetweb.h"
#include "maintenance.h"
#include "replies.h"
#include "web_routes.h"

int handle_info_firmware(struct mg_connection *conn, void *) {
    const firmware_state_t state = rk_firmware_state();
    nlohmann::json doc;
    doc["keyed"] = state.keyed;
    doc["keys"] = state.key_ids;
    doc["unreadable_keys"] = state.unreadable_keys;
    doc["images"] = nlohmann::json::array();
    for (const firmware_image_state_t &i : state.images) {
        nlohmann::json image = {{"name", i.name}, {"size", i.size}, {"signature_file", i.signature_present}};
        if (state.keyed) {
            image["signature"] = signature_state_word(i.check.state);
            image["text"] = signature_check_text(i.check);
            if (!i.check.key_id.empty()) image["key"] = i.check.key_id;
        } else {
            image["signature"] = "unchecked";
            image["text"] = "unsigned images are accepted (no key installed)";
        }
        doc["images"].push_back(image);
    }
    // Names from the key folder may hold any byte: replaced, never refused.
    const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return send_whole_reply(conn, "application/json", text.data(), text.size());
}

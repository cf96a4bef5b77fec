// SPDX-License-Identifier: MIT
// The ONVIF SOAP request parser from any bytes: no crash, no leak, and an
// accepted request names an operation in a namespace.
#include <cstdint>
#include <cstdlib>

#include "onvif_soap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    soap_request_t req;
    soap_fault_t fault;
    if (soap_parse(reinterpret_cast<const char *>(data), size, &req, &fault)) {
        if (req.op_name.empty() || req.op_ns.empty()) std::abort();
    } else if (fault.code.empty() || fault.reason.empty()) {
        std::abort();
    }
    return 0;
}

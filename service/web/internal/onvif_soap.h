// SPDX-License-Identifier: MIT
// SOAP 1.2 for the ONVIF services: a request parsed with libxml2 (no DTD,
// no entities, bounded size) and replies built as XML trees.
#pragma once

#include <libxml/tree.h>

#include <string>

constexpr size_t kSoapMaxBytes = 64 * 1024;

extern const char *const kNsEnvelope;  // SOAP 1.2
extern const char *const kNsDevice;    // tds
extern const char *const kNsMedia;     // trt
extern const char *const kNsSchema;    // tt
extern const char *const kNsError;     // ter

// A parsed request: the operation (the first element of the Body) and
// whether the header carries a WS-Security UsernameToken.
struct soap_request_t {
    std::string op_ns, op_name;
    bool username_token = false;
    // The token's fields, as sent.
    std::string token_user, token_password, token_password_type, token_nonce, token_created;
};

// Why a request could not be used: the SOAP fault to answer with.
struct soap_fault_t {
    std::string code;     // "Sender" or "VersionMismatch" (SOAP 1.2 codes)
    std::string subcode;  // an ONVIF ter: subcode, "" for none
    std::string reason;
};

// True with *req filled; false with *fault when the bytes are not a usable
// SOAP 1.2 envelope (malformed, with a DTD, another envelope namespace, an
// empty body).
bool soap_parse(const char *data, size_t size, soap_request_t *req, soap_fault_t *fault);

// A reply under construction: an envelope with an empty Body.
struct soap_reply_t {
    soap_reply_t();
    ~soap_reply_t();
    soap_reply_t(const soap_reply_t &) = delete;
    soap_reply_t &operator=(const soap_reply_t &) = delete;

    xmlNodePtr body() const { return body_; }
    xmlNsPtr ns(const char *uri) const;  // the envelope's declaration of a namespace above
    // A child element in namespace uri, with text when given.
    xmlNodePtr add(xmlNodePtr parent, const char *uri, const char *name, const std::string &text = "") const;
    xmlNodePtr add(xmlNodePtr parent, const char *uri, const char *name, long long number) const;
    void fault(const soap_fault_t &f) const;  // fills the Body with a Fault
    std::string text() const;                 // the serialised document

    xmlDocPtr doc_;
    xmlNodePtr envelope_, body_;
};

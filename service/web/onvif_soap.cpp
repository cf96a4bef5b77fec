// SPDX-License-Identifier: MIT
#include "onvif_soap.h"

#include <libxml/parser.h>

#include <cstring>
#include <mutex>

// Reads SOAP 1.2 requests and builds the replies with libxml2. soap_parse turns the request bytes
// into an operation name, its namespace and the fields of a UsernameToken, or fills a fault that
// soap_reply_t::fault can write out. A reply starts as an envelope with an empty Body; add hangs
// elements below it and text serialises the finished tree. Both directions match elements through
// the namespace URIs defined here, and the token's password is only copied out, not checked.
const char *const kNsEnvelope = "http://www.w3.org/2003/05/soap-envelope";
const char *const kNsDevice = "http://www.onvif.org/ver10/device/wsdl";
const char *const kNsMedia = "http://www.onvif.org/ver10/media/wsdl";
const char *const kNsSchema = "http://www.onvif.org/ver10/schema";
const char *const kNsError = "http://www.onvif.org/ver10/error";

namespace {

constexpr const char *kNsSecurity =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr const char *kNsUtility =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

// xmlNodeGetContent returns an allocated copy that joins the text of all descendants, so it is
// freed here; a null result becomes an empty string.
std::string content(const xmlNode *n) {
    xmlChar *t = xmlNodeGetContent(n);
    std::string s = t ? reinterpret_cast<const char *>(t) : "";
    xmlFree(t);
    return s;
}

struct prefix_t {
    const char *prefix, *uri;
};
// The constructor declares each row on the envelope. A namespace used with add needs a row here:
// for an unknown URI ns() returns null, and xmlNewChild then gives the element its parent's
// namespace.
const prefix_t kPrefixes[] = {{"env", kNsEnvelope}, {"tds", kNsDevice}, {"trt", kNsMedia},
                              {"tt", kNsSchema},    {"ter", kNsError}};

// Parsing and reply building both come through here, so whichever thread is first initialises
// libxml2 and concurrent ones wait for it.
void init_once() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// Compares the namespace URI rather than the prefix, since a client may bind any prefix to it. A
// null node or an element without a namespace is no match.
bool is(const xmlNode *n, const char *uri, const char *name) {
    return n && n->type == XML_ELEMENT_NODE && n->ns && n->ns->href &&
           std::strcmp(reinterpret_cast<const char *>(n->ns->href), uri) == 0 &&
           std::strcmp(reinterpret_cast<const char *>(n->name), name) == 0;
}

// Starts at n itself, so loops pass f->next to move on; whitespace text and comments between
// elements are skipped.
const xmlNode *first_element(const xmlNode *n) {
    for (; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE) return n;
    return nullptr;
}

// Always returns false, so a caller can fill the fault and return in one statement.
bool fail(soap_fault_t *f, const char *code, const char *subcode, const char *reason) {
    *f = {code, subcode, reason};
    return false;
}

void read_token(const xmlNode *token, soap_request_t *req) {
    // Set before the children are read: a token with no children still counts as present, with its
    // fields left as they were.
    req->username_token = true;
    for (const xmlNode *f = first_element(token->children); f; f = first_element(f->next)) {
        if (is(f, kNsSecurity, "Username")) {
            req->token_user = content(f);
        } else if (is(f, kNsSecurity, "Password")) {
            req->token_password = content(f);
            xmlChar *type = xmlGetProp(f, BAD_CAST "Type");
            // A Password without a Type attribute leaves an empty type.
            req->token_password_type = type ? reinterpret_cast<const char *>(type) : "";
            xmlFree(type);
        } else if (is(f, kNsSecurity, "Nonce")) {
            req->token_nonce = content(f);
        } else if (is(f, kNsUtility, "Created")) {
            req->token_created = content(f);
        }
    }
}

}  // namespace

bool soap_parse(const char *data, size_t size, soap_request_t *req, soap_fault_t *fault) {
    init_once();
    if (size > kSoapMaxBytes) return fail(fault, "Sender", "ter:InvalidArgVal", "request too large");
    // No network, no external or entity substitution, no messages on
    // standard error; a DTD of any kind is refused below (SOAP allows none).
    xmlDocPtr doc = xmlReadMemory(data, static_cast<int>(size), "request.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return fail(fault, "Sender", "ter:WellFormed", "malformed XML");
    bool ok = false;
    const xmlNode *env = xmlDocGetRootElement(doc);
    if (doc->intSubset || doc->extSubset) {
        // The result of fail is dropped in these branches: ok is already false, and control must
        // reach xmlFreeDoc.
        fail(fault, "Sender", "ter:WellFormed", "a DTD is not allowed in SOAP");
    } else if (!env || std::strcmp(reinterpret_cast<const char *>(env->name), "Envelope") != 0) {
        fail(fault, "Sender", "ter:WellFormed", "no SOAP envelope");
    } else if (!is(env, kNsEnvelope, "Envelope")) {
        // The root is called Envelope but sits in another namespace, as in SOAP 1.1, hence a
        // version fault and not a malformed one.
        fail(fault, "VersionMismatch", "", "only SOAP 1.2 envelopes are understood");
    } else {
        const xmlNode *body = nullptr;
        for (const xmlNode *c = first_element(env->children); c; c = first_element(c->next)) {
            if (is(c, kNsEnvelope, "Header")) {
                // Tokens are read before the Body is judged, so req may hold token fields even
                // when the parse returns false.
                for (const xmlNode *h = first_element(c->children); h; h = first_element(h->next))
                    if (is(h, kNsSecurity, "Security"))
                        for (const xmlNode *t = first_element(h->children); t; t = first_element(t->next))
                            if (is(t, kNsSecurity, "UsernameToken")) read_token(t, req);
            } else if (is(c, kNsEnvelope, "Body")) {
                body = c;
            }
        }
        // The first element in the Body is the operation; later siblings are ignored.
        const xmlNode *op = body ? first_element(body->children) : nullptr;
        if (!op || !op->ns || !op->ns->href) {
            fail(fault, "Sender", "ter:InvalidArgVal", "the SOAP body names no operation");
        } else {
            // href and name belong to doc, so they are taken before it is freed.
            req->op_ns = reinterpret_cast<const char *>(op->ns->href);
            req->op_name = reinterpret_cast<const char *>(op->name);
            ok = true;
        }
    }
    xmlFreeDoc(doc);
    return ok;
}

soap_reply_t::soap_reply_t() {
    init_once();
    doc_ = xmlNewDoc(BAD_CAST "1.0");
    envelope_ = xmlNewNode(nullptr, BAD_CAST "Envelope");
    xmlDocSetRootElement(doc_, envelope_);
    // The declarations must precede the first ns() call, which searches the envelope for them.
    for (const prefix_t &p : kPrefixes) xmlNewNs(envelope_, BAD_CAST p.uri, BAD_CAST p.prefix);
    xmlSetNs(envelope_, ns(kNsEnvelope));
    body_ = xmlNewChild(envelope_, ns(kNsEnvelope), BAD_CAST "Body", nullptr);
}

// Frees the whole tree, including every node add has returned.
soap_reply_t::~soap_reply_t() { xmlFreeDoc(doc_); }

xmlNsPtr soap_reply_t::ns(const char *uri) const { return xmlSearchNsByHref(doc_, envelope_, BAD_CAST uri); }

xmlNodePtr soap_reply_t::add(xmlNodePtr parent, const char *uri, const char *name, const std::string &text) const {
    xmlNodePtr n = xmlNewChild(parent, ns(uri), BAD_CAST name, nullptr);
    // Text nodes are escaped as they are written.
    if (!text.empty()) xmlNodeAddContent(n, BAD_CAST text.c_str());
    return n;
}

xmlNodePtr soap_reply_t::add(xmlNodePtr parent, const char *uri, const char *name, long long number) const {
    return add(parent, uri, name, std::to_string(number));
}

void soap_reply_t::fault(const soap_fault_t &f) const {
    xmlNodePtr fault = add(body_, kNsEnvelope, "Fault");
    xmlNodePtr code = add(fault, kNsEnvelope, "Code");
    add(code, kNsEnvelope, "Value", "env:" + f.code);
    // The subcode arrives with its prefix ("ter:WellFormed"), unlike the code, which gets "env:"
    // above. An empty one, as with VersionMismatch, writes no Subcode element.
    if (!f.subcode.empty()) add(add(code, kNsEnvelope, "Subcode"), kNsEnvelope, "Value", f.subcode);
    xmlNodePtr text = add(add(fault, kNsEnvelope, "Reason"), kNsEnvelope, "Text", f.reason);
    xmlNodeSetLang(text, BAD_CAST "en");
}

std::string soap_reply_t::text() const {
    xmlChar *bytes = nullptr;
    int n = 0;
    xmlDocDumpMemoryEnc(doc_, &bytes, &n, "UTF-8");
    // If the dump fails, n is 0 and the reply text is empty.
    std::string s(reinterpret_cast<const char *>(bytes), static_cast<size_t>(n > 0 ? n : 0));
    xmlFree(bytes);
    return s;
}

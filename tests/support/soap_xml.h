// SPDX-License-Identifier: MIT
// Reading SOAP replies in tests: a parsed document and XPath over it with
// the ONVIF and WS-Discovery prefixes (libxml2; header only, for the tests
// that link it).
#pragma once

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <string>

namespace testing_support {

struct SoapXml {
    xmlDocPtr doc = nullptr;
    explicit SoapXml(const std::string &text) {
        doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "reply.xml", nullptr,
                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    }
    ~SoapXml() { xmlFreeDoc(doc); }
    SoapXml(const SoapXml &) = delete;
    SoapXml &operator=(const SoapXml &) = delete;
    // The text of the first node the path finds; "<none>" when none.
    std::string text(const std::string &path) const {
        if (!doc) return "<none>";
        xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
        const char *prefixes[][2] = {{"env", "http://www.w3.org/2003/05/soap-envelope"},
                                     {"tds", "http://www.onvif.org/ver10/device/wsdl"},
                                     {"trt", "http://www.onvif.org/ver10/media/wsdl"},
                                     {"tt", "http://www.onvif.org/ver10/schema"},
                                     {"wsa", "http://schemas.xmlsoap.org/ws/2004/08/addressing"},
                                     {"d", "http://schemas.xmlsoap.org/ws/2005/04/discovery"}};
        for (auto &p : prefixes) xmlXPathRegisterNs(ctx, BAD_CAST p[0], BAD_CAST p[1]);
        xmlXPathObjectPtr r = xmlXPathEvalExpression(BAD_CAST path.c_str(), ctx);
        std::string out = "<none>";
        if (r && r->nodesetval && r->nodesetval->nodeNr > 0) {
            xmlChar *t = xmlNodeGetContent(r->nodesetval->nodeTab[0]);
            out = t ? reinterpret_cast<const char *>(t) : "";
            xmlFree(t);
        }
        xmlXPathFreeObject(r);
        xmlXPathFreeContext(ctx);
        return out;
    }
};

}  // namespace testing_support

// The test device's SOAP envelope: its header reads the WS-Security
// UsernameToken (OASIS WSS UsernameToken Profile 1.0) that the client
// writes (UsernameTokenHeader in the client) and ONVIF devices check.

//gsoap wsse schema namespace: http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd
//gsoap wsse schema elementForm: qualified
//gsoap wsse schema attributeForm: unqualified
//gsoap wsu schema namespace: http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd
//gsoap wsu schema elementForm: qualified
//gsoap wsu schema attributeForm: qualified

#include <string>

class wsse__PasswordString {
public:
    std::string __item;
    @std::string* Type;
};

class wsse__EncodedString {
public:
    std::string __item;
    @std::string* EncodingType;
};

class wsse__UsernameTokenType {
public:
    std::string Username;
    wsse__PasswordString* Password;
    wsse__EncodedString* Nonce;
    std::string* wsu__Created;
};

class wsse__SecurityHeaderType {
public:
    wsse__UsernameTokenType* UsernameToken;
};

struct SOAP_ENV__Header {
    mustUnderstand wsse__SecurityHeaderType* wsse__Security;
};

/*
 * Copies the UsernameToken of a gSOAP request into plain strings and detaches the request's
 * header. The result stays marked absent unless password, nonce and creation time are all there.
 */
#include "device_token.h"

#include "deviceenvH.h"

DeviceToken token_of(struct soap* s) {
    DeviceToken d;
    const wsse__UsernameTokenType* t =
        s->header && s->header->wsse__Security ? s->header->wsse__Security->UsernameToken : nullptr;
    // The answer carries no header: the runtime would echo the request's.
    s->header = nullptr;
    if (!t || !t->Password || !t->Nonce || !t->wsu__Created) return d;
    d.present = true;
    d.user = t->Username;
    d.type = t->Password->Type ? *t->Password->Type : "";
    d.digest = t->Password->__item;
    d.nonce = t->Nonce->__item;
    d.created = *t->wsu__Created;
    return d;
}

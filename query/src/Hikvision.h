// The Hikvision back end: twenty command paths ("/getposition", "/setpreset",
// "/reboot" ...) turned into requests on the camera's ISAPI or PSIA REST
// interface, with XML bodies and replies read through the REST objects and
// the reply replaced by a short text; any other path is one plain GET.
//
// Requests go through the generic back end's request with the command URL's
// scheme kept and the user name and password handed to libcurl on their own
// (Basic or Digest as the camera asks), never pasted into a URL.
#pragma once

#include "Camera.h"

#include <string>
#include <string_view>

class CRESTObject;

namespace cvn::brisel {

// True when every character is a hexadecimal digit (also for "").
bool IsHexString(std::string_view text);

class CHikvision : public CNone {
public:
    ~CHikvision() override;
    int OpenURL(const char* url, int method, const char* body, int length) override;

    struct Command {
        const char* keyword;
        int (CHikvision::*run)();
    };
    // In matching order: a keyword is a prefix, so "/getwirelesslist"
    // comes before "/getwireless".
    static const Command kCommands[20];

private:
    // Query arguments of the command: numbers (31 characters at most, an
    // absent or empty value gives def) and texts (up to 255 characters).
    int Number(const char* name, int def) const;
    std::string Text(const char* name) const;
    // "/ISAPI" with the ISAPI flag; IO adds "/System".
    std::string P() const { return m_isapi ? "/ISAPI" : ""; }
    std::string IO() const { return m_isapi ? "/ISAPI/System" : ""; }
    std::string PtzBase() const;

    // One request to path on the command URL's authority, with the object's
    // XML as its body when given; the base's result.
    int Send(int method, const std::string& path, CRESTObject* body = nullptr);
    std::string Reply();
    // A changing request answered by the statusString of its reply.
    int Status(int method, const std::string& path, CRESTObject* body = nullptr);
    int Answer(std::string text);

    int SetPreset();
    int GotoPreset();
    int DelPreset();
    int GetPresets();
    int GetPosition();
    int SetPosition();
    int ContinuousPtz();
    int ClickToCenter();
    int SetOutput();
    int GetInput();
    int GetModel();
    int GetMac();
    int Reboot();
    int ResetDevice();
    int SetAdminPwd();
    int GetVideoConfig();
    int SetVideoConfig();
    int GetWirelessList();
    int SetWireless();
    int GetWireless();

    UrlComponents m_url;  // of the current command; meaningless between commands
    bool m_isapi = false;
};

}  // namespace cvn::brisel

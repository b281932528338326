// The REST XML objects: every class read from a camera-shaped reply (with
// the default namespace real cameras use) and written back, trees compared;
// the field kinds' text forms; the writers that choose what they write.
#include "RESTDevice.h"
#include "RESTPTZ.h"
#include "RESTStreaming.h"
#include "RESTWireless.h"
#include "xmltree.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace resthikvision;
using brisel_test::xml_tree;

namespace {

// Wraps inner in a root element the way a camera reply looks. The default namespace applies to the
// child elements too, so a reader that compared names without allowing for it would find none of
// them. Pass "" as version for a root without that attribute.
std::string ns(const std::string& root, const std::string& inner, const char* version = " version=\"2.0\"") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + version +
           " xmlns=\"http://www.hikvision.com/ver20/XMLSchema\">\n" + inner + "</" + root + ">\n";
}

// Returns a factory and not an object, because each row needs two fresh instances: one to read the
// reply and one to read back what the first wrote. The std::function hides T, so rows of different
// classes fit in one table.
template <class T>
std::function<std::unique_ptr<CRESTObject>()> make() {
    return [] { return std::make_unique<T>(); };
}

}  // namespace

// The expected strings use the xml_tree notation: name[version] for an element with a version,
// name=text for a leaf, and children in parentheses in the order written. Replies carry version
// 2.0 but the writers put 1.0, so the version is not copied from what was read. The order is the
// writer's own as well: CAbsoluteHigh reads absoluteZoom first and writes elevation first.
TEST(RestObjects, EveryClassReadsANamespacedReplyAndWritesItsWrittenFields) {
    // Holds more than the writer gives back: enabled, videoScanType and snapShotImageType are in
    // the reply but not in video_out. A field added to the writer must be added there too.
    const std::string video =
        "<enabled>false</enabled><videoInputChannelID>1</videoInputChannelID><videoCodecType>H.264</videoCodecType>"
        "<videoScanType>progressive</videoScanType><videoResolutionWidth>1920</videoResolutionWidth>"
        "<videoResolutionHeight>1080</videoResolutionHeight><videoQualityControlType>VBR</videoQualityControlType>"
        "<constantBitRate>4096</constantBitRate><fixedQuality>60</fixedQuality><maxFrameRate>2500</maxFrameRate>"
        "<keyFrameInterval>50</keyFrameInterval><BPFrameInterval>2</BPFrameInterval><mirrorStatus>off</mirrorStatus>"
        "<rotationDegree>90</rotationDegree><snapShotImageType>JPEG</snapShotImageType>";
    const std::string video_out =
        "(videoInputChannelID=1,videoCodecType=H.264,videoResolutionWidth=1920,videoResolutionHeight=1080,"
        "videoQualityControlType=VBR,constantBitRate=4096,fixedQuality=60,maxFrameRate=2500,keyFrameInterval=50,"
        "BPFrameInterval=2,mirrorStatus=off,rotationDegree=90)";
    // The writer leaves out maxPacketSize, both enabled flags and the streamingTransport texts.
    // The two ControlProtocol entries therefore come back as empty elements, but their number is
    // kept.
    const std::string transport =
        "<rtspPortNo>554</rtspPortNo><maxPacketSize>1000</maxPacketSize><sourcePortNo>8200</sourcePortNo>"
        "<ControlProtocolList><ControlProtocol><streamingTransport>RTSP</streamingTransport></ControlProtocol>"
        "<ControlProtocol><streamingTransport>HTTP</streamingTransport></ControlProtocol></ControlProtocolList>"
        "<Unicast><enabled>true</enabled></Unicast>"
        "<Multicast><enabled>true</enabled><destIPAddress>239.1.2.3</destIPAddress><destPortNo>8600</destPortNo></Multicast>";
    const std::string transport_out =
        "(rtspPortNo=554,sourcePortNo=8200,ControlProtocolList(ControlProtocol=,ControlProtocol=),Unicast=,"
        "Multicast(destIPAddress=239.1.2.3,destPortNo=8600))";
    // All the elements of this block are written back, as are those of the wpa and ap blocks
    // below, so each expected string mirrors its input.
    const std::string wep =
        "<authenticationType>open</authenticationType><defaultTransmitKeyIndex>1</defaultTransmitKeyIndex>"
        "<wepKeyLength>64</wepKeyLength><keyType>HEX</keyType>"
        "<EncryptionKeyList><encryptionKey>0123456789</encryptionKey></EncryptionKeyList>";
    const std::string wep_out =
        "(authenticationType=open,defaultTransmitKeyIndex=1,wepKeyLength=64,keyType=HEX,"
        "EncryptionKeyList(encryptionKey=0123456789))";
    const std::string wpa = "<algorithmType>TKIP/AES</algorithmType><sharedKey>s3cret</sharedKey><wpaKeyLength>6</wpaKeyLength>";
    const std::string wpa_out = "(algorithmType=TKIP/AES,sharedKey=s3cret,wpaKeyLength=6)";
    const std::string ap = "<id>2</id><wirelessNetworkMode>infrastructure</wirelessNetworkMode><channel>6</channel>"
                           "<ssid>net</ssid><speed>54</speed><signalStrength>80</signalStrength>"
                           "<securityMode>WPA2-personal</securityMode>";
    const std::string ap_out = "(id=2,wirelessNetworkMode=infrastructure,channel=6,ssid=net,speed=54,signalStrength=80,"
                               "securityMode=WPA2-personal)";
    // Unknown elements such as extra and other are skipped, and names are matched by case:
    // AccessPoint is left out of a list of accessPoint. The root name is not checked, as the
    // CDeviceInfo row reads from SomeOtherRoot. A missing field is written with its default, hence
    // enabled=false in the first list preset and fixedQuality=-1 in the short CVideo row.
    struct Case {
        const char* name;
        // Called twice per row, so that the second read starts from defaults and nothing left from
        // the first can hide a field that was lost in writing.
        std::function<std::unique_ptr<CRESTObject>()> make;
        // Some rows check which children the writer picks. CPTZData with an AbsoluteHigh or
        // Relative child drops pan, tilt and zoom. CPTZStatus ignores Relative. CWirelessSecurity
        // writes WEP for exactly "WEP" and no child for "disable"; the other modes tried here,
        // even "wep" in lower case, get a WPA child.
        std::string reply;
        std::string written;  // the written tree, "" when reading fails
    } cases[] = {
        {"CPTZPreset", make<CPTZPreset>(),
         ns("PTZPreset", "<enabled>TRUE</enabled><id>3</id><presetName>Door</presetName><extra>x</extra>"),
         "PTZPreset[1.0](enabled=true,id=3,presetName=Door)"},
        {"CPTZPresetList", make<CPTZPresetList>(),
         ns("PTZPresetList", "<PTZPreset><id>1</id><presetName>A</presetName></PTZPreset><other/>"
                             "<PTZPreset><enabled>true</enabled><id>7</id><presetName>B</presetName></PTZPreset>"),
         "PTZPresetList[1.0](PTZPreset[1.0](enabled=false,id=1,presetName=A),PTZPreset[1.0](enabled=true,id=7,presetName=B))"},
        {"CAbsoluteHigh", make<CAbsoluteHigh>(),
         ns("AbsoluteHigh", "<absoluteZoom>10</absoluteZoom><azimuth>1800</azimuth><elevation>-45</elevation>", ""),
         "AbsoluteHigh(elevation=-45,azimuth=1800,absoluteZoom=10)"},
        {"CRelative", make<CRelative>(), ns("Relative", "<positionX>5</positionX><positionY>6</positionY>", ""),
         "Relative(positionX=5,positionY=6,relativeZoom=0)"},
        {"CPTZData continuous", make<CPTZData>(), ns("PTZData", "<pan>10</pan><tilt>-5</tilt><zoom>0</zoom>"),
         "PTZData[1.0](pan=10,tilt=-5,zoom=0)"},
        {"CPTZData absolute and relative", make<CPTZData>(),
         ns("PTZData", "<pan>10</pan><Relative><positionX>1</positionX></Relative>"
                       "<AbsoluteHigh><elevation>2</elevation></AbsoluteHigh>"),
         "PTZData[1.0](AbsoluteHigh(elevation=2,azimuth=0,absoluteZoom=0),Relative(positionX=1,positionY=0,relativeZoom=0))"},
        {"CPTZStatus", make<CPTZStatus>(),
         ns("PTZStatus", "<AbsoluteHigh><elevation>45</elevation><azimuth>1800</azimuth><absoluteZoom>10</absoluteZoom>"
                         "</AbsoluteHigh><Relative/>"),
         "PTZStatus[1.0](AbsoluteHigh(elevation=45,azimuth=1800,absoluteZoom=10))"},
        {"CPTZStatus without position", make<CPTZStatus>(), ns("PTZStatus", "<Relative/>"), "PTZStatus[1.0]"},
        {"CStreamingChannel", make<CStreamingChannel>(),
         ns("StreamingChannel", "<id>101</id><channelName>Camera 01</channelName><enabled>false</enabled>"
                                "<Transport>" + transport + "</Transport><Video>" + video + "</Video>"
                                "<Audio><enabled>true</enabled><audioCompressionType>G.711ulaw</audioCompressionType></Audio>"),
         "StreamingChannel[1.0](id=101,Transport" + transport_out + ",Video" + video_out + ",Audio=)"},
        {"CStreamingChannel without transport and audio", make<CStreamingChannel>(),
         ns("StreamingChannel", "<id>102</id><Video>" + video + "</Video>"),
         "StreamingChannel[1.0](id=102,Video" + video_out + ")"},
        {"CTransport", make<CTransport>(), ns("Transport", transport, ""), "Transport" + transport_out},
        {"CControlProtocolList", make<CControlProtocolList>(),
         ns("ControlProtocolList", "<ControlProtocol><streamingTransport>RTSP</streamingTransport></ControlProtocol>", ""),
         "ControlProtocolList(ControlProtocol=)"},
        {"CControlProtocol", make<CControlProtocol>(),
         ns("ControlProtocol", "<streamingTransport>RTSP</streamingTransport>", ""), "ControlProtocol"},
        {"CUnicast", make<CUnicast>(), ns("Unicast", "<enabled>false</enabled>", ""), "Unicast"},
        {"CMulticast", make<CMulticast>(),
         ns("Multicast", "<enabled>false</enabled><destPortNo>8600</destPortNo><destIPAddress>239.0.0.1</destIPAddress>", ""),
         "Multicast(destIPAddress=239.0.0.1,destPortNo=8600)"},
        {"CVideo", make<CVideo>(), ns("Video", video, ""), "Video" + video_out},
        {"CVideo without fixedQuality", make<CVideo>(), ns("Video", "<videoCodecType>MJPEG</videoCodecType>", ""),
         "Video(videoInputChannelID=0,videoCodecType=MJPEG,videoResolutionWidth=0,videoResolutionHeight=0,"
         "videoQualityControlType=,constantBitRate=0,fixedQuality=-1,maxFrameRate=0,keyFrameInterval=0,"
         "BPFrameInterval=0,mirrorStatus=,rotationDegree=0)"},
        {"CAudio", make<CAudio>(), ns("Audio", "<enabled>true</enabled><audioInputChannelID>1</audioInputChannelID>", ""),
         "Audio"},
        {"CWireless", make<CWireless>(),
         ns("Wireless", "<enabled>true</enabled><wirelessNetworkMode>infrastructure</wirelessNetworkMode>"
                        "<channel>auto</channel><ssid>office</ssid><wmmEnabled>TRUE</wmmEnabled>"
                        "<WirelessSecurity><securityMode>WPA2-personal</securityMode><WPA>" + wpa + "</WPA></WirelessSecurity>"),
         "Wireless[1.0](enabled=true,wirelessNetworkMode=infrastructure,channel=auto,ssid=office,wmmEnabled=true,"
         "WirelessSecurity(securityMode=WPA2-personal,WPA" + wpa_out + "))"},
        {"CWirelessSecurity WEP", make<CWirelessSecurity>(),
         ns("WirelessSecurity", "<securityMode>WEP</securityMode><WEP>" + wep + "</WEP><WPA>" + wpa + "</WPA>", ""),
         "WirelessSecurity(securityMode=WEP,WEP" + wep_out + ")"},
        {"CWirelessSecurity disable", make<CWirelessSecurity>(),
         ns("WirelessSecurity", "<securityMode>disable</securityMode><WEP>" + wep + "</WEP>", ""),
         "WirelessSecurity(securityMode=disable)"},
        {"CWirelessSecurity lower-case wep", make<CWirelessSecurity>(),
         ns("WirelessSecurity", "<securityMode>wep</securityMode><WEP>" + wep + "</WEP>", ""),
         "WirelessSecurity(securityMode=wep,WPA(algorithmType=,sharedKey=,wpaKeyLength=0))"},
        {"CWEP", make<CWEP>(), ns("WEP", wep, ""), "WEP" + wep_out},
        {"CEncryptionKeyList", make<CEncryptionKeyList>(),
         ns("EncryptionKeyList", "<encryptionKey>abcde</encryptionKey>", ""), "EncryptionKeyList(encryptionKey=abcde)"},
        {"CWPA", make<CWPA>(), ns("WPA", wpa, ""), "WPA" + wpa_out},
        {"CAccessPoint", make<CAccessPoint>(), ns("accessPoint", ap), "accessPoint[1.0]" + ap_out},
        {"CAccessPointList", make<CAccessPointList>(),
         ns("accessPointList", "<accessPoint>" + ap + "</accessPoint><AccessPoint><id>9</id></AccessPoint>"
                               "<accessPoint>" + ap + "</accessPoint>", ""),
         "accessPointList(accessPoint[1.0]" + ap_out + ",accessPoint[1.0]" + ap_out + ")"},
        {"CAccessPointList empty", make<CAccessPointList>(), ns("accessPointList", "", ""), "accessPointList"},
        {"CResponseStatus", make<CResponseStatus>(),
         ns("ResponseStatus", "<requestURL>/ISAPI/System/reboot</requestURL><statusCode>1</statusCode>"
                              "<statusString>OK</statusString><subStatusCode>ok</subStatusCode>", ""),
         "ResponseStatus(requestURL=/ISAPI/System/reboot,statusCode=1,statusString=OK)"},
        {"CDeviceInfo", make<CDeviceInfo>(),
         ns("SomeOtherRoot", "<deviceName>IP CAMERA</deviceName><deviceID>x88</deviceID><model>DS-2CD2142FWD-I</model>"
                             "<macAddress>44:19:b6:01:02:03</macAddress><hardwareVersion>0x0</hardwareVersion>"),
         "DeviceInfo(deviceName=IP CAMERA,deviceID=0,deviceDescription=,deviceLocation=,systemContact=,"
         "model=DS-2CD2142FWD-I,serialNumber=,macAddress=44:19:b6:01:02:03,firmwareVersion=,firmwareReleaseDate=,"
         "bootVersion=,bootReleasedDate=,hardwareVersion=0x0)"},
        {"CIOPortData", make<CIOPortData>(), ns("IOPortData", "<outputState>high</outputState>", ""),
         "IOPortData(outputState=high)"},
        {"CIOPortStatus", make<CIOPortStatus>(),
         ns("IOPortStatus", "<ioPortID>3</ioPortID><ioPortType>input</ioPortType><ioState>inactive</ioState>", ""),
         "IOPortStatus(ioPortID=3,ioPortType=input,ioState=inactive)"},
        {"CUser: the password is never read back", make<CUser>(),
         ns("User", "<id>1</id><userName>admin</userName><password>leaked</password><userLevel>Administrator</userLevel>", ""),
         "User(id=1,userName=admin,password=,priority=,ipAddress=,macAddress=,userLevel=Administrator)"},
        {"not XML", make<CResponseStatus>(), "this is not < xml &", ""},
        {"a document type declaration", make<CResponseStatus>(),
         "<!DOCTYPE r [<!ENTITY e \"OK\">]><ResponseStatus><statusString>&e;</statusString></ResponseStatus>", ""},
    };
    // A failed ASSERT leaves the whole test, so the rows after it do not run, whereas a failed
    // EXPECT lets the loop go on. The row name in each message tells which class it was.
    for (const Case& k : cases) {
        auto o = k.make();
        const int r = o->FromXML(k.reply.c_str());
        // An empty written string marks a reply that must be refused with -1. This covers text
        // that is not XML and also well-formed XML with a document type declaration, so entities
        // defined in the reply are never expanded into field values.
        EXPECT_EQ(r, k.written.empty() ? -1 : 0) << k.name;
        if (r != 0) continue;
        // ToXML builds the text that XML() then returns, so it has to run first, and again after
        // any change to the fields.
        ASSERT_EQ(o->ToXML(), 0) << k.name;
        EXPECT_EQ(xml_tree(o->XML()), k.written) << k.name << "\n" << o->XML();
        // No declaration, and what was written reads back to the same tree.
        EXPECT_EQ(o->XML().rfind("<?xml", 0), std::string::npos) << k.name;
        auto again = k.make();
        // Reads the object's own output, which has no namespace, so the readers must accept
        // element names both with and without one.
        ASSERT_EQ(again->FromXML(o->XML()), 0) << k.name;
        again->ToXML();
        // The same tree is expected although some fields of the reply were dropped: they were
        // already missing from the first output, so a second pass loses nothing more.
        EXPECT_EQ(xml_tree(again->XML()), k.written) << k.name;
    }
}

// Integers are read as decimal from the start of the text: leading space and a sign are accepted,
// and reading stops at the first other character, so " 12abc" gives 12 and "0x1A" gives 0. Numbers
// too large are held at the limits of int.
TEST(RestObjects, FieldKindsReadTheirTextFormsAndLeaveDefaultsOtherwise) {
    struct Case {
        const char* text;
        // -1 is expected for "abc" and for an empty text, which shows that an element without
        // digits leaves the default and does not become 0.
        int fixed_quality;  // default -1
        bool enabled;       // default true
    } cases[] = {
        {" 12abc", 12, true},  {"abc", -1, true},     {"+12", 12, true},          {"0x1A", 0, true},
        {"-7", -7, true},      {"", -1, true},        {"99999999999", 2147483647, true},
        {"-99999999999", -2147483647 - 1, true},
    };
    for (const Case& k : cases) {
        // A new object for each text, so that an unreadable number shows the default of the class
        // and not the value of the row before.
        CVideo v;
        ASSERT_EQ(v.FromXML(ns("Video", std::string("<fixedQuality>") + k.text + "</fixedQuality>", "")), 0);
        EXPECT_EQ(v.fixedQuality, k.fixed_quality) << k.text;
        EXPECT_TRUE(v.enabled) << "a missing bool keeps its default";
    }
    // The word true counts in upper, lower or mixed case. Other texts, even "1" and "yes", read as
    // false, so a camera answering with numbers would seem switched off.
    for (const auto& [text, value] : std::initializer_list<std::pair<const char*, bool>>{
             {"TRUE", true}, {"true", true}, {"True", true}, {"1", false}, {"yes", false}, {"", false}}) {
        CPTZPreset p;
        // Starting from true means that a false result must come from the read and cannot be the
        // initial value.
        p.enabled = true;
        ASSERT_EQ(p.FromXML(ns("PTZPreset", std::string("<enabled>") + text + "</enabled>")), 0);
        EXPECT_EQ(p.enabled, value) << text;
    }
    // Element texts are read whole, markup and per cent signs kept.
    for (const std::string& name : {std::string(127, 'n'), std::string(128, 'm'), std::string(4000, 'l'),
                                    std::string("100% <sure> & \"quoted\" %s%n")}) {
        // The lengths 127, 128 and 4000 would show a text cut off by a fixed-size buffer. The last
        // name has characters that the writer must escape and the reader must restore, and it
        // would go wrong if it were ever used as a printf format.
        CPTZPreset p;
        p.presetName = name;
        p.ToXML();
        // Reading into a second object proves that the name travelled through the XML and was not
        // just left in p.
        CPTZPreset back;
        ASSERT_EQ(back.FromXML(p.XML()), 0);
        EXPECT_EQ(back.presetName, name);
    }
    // Reading an empty text fails and leaves the defaults, after a read
    // that had set them.
    CVideo v;
    // Both values differ from the defaults of -1 and true. Without this step the checks after the
    // failed read would pass even if nothing had been reset.
    ASSERT_EQ(v.FromXML(ns("Video", "<fixedQuality>5</fixedQuality><enabled>false</enabled>", "")), 0);
    // The fields are reset even though the read fails, so a caller that needs the old values must
    // keep a copy before calling FromXML.
    EXPECT_EQ(v.FromXML(""), -1);
    EXPECT_EQ(v.fixedQuality, -1);
    EXPECT_TRUE(v.enabled);
    // A null pointer is reported like unreadable text, with -1, and is not dereferenced.
    EXPECT_EQ(v.FromXML(static_cast<const char*>(nullptr)), -1);
}

// Here the objects are filled in by hand and not read from a reply, so the choices can only come
// from the state of the fields and children at the time of ToXML.
TEST(RestObjects, WritersChooseTheirElementsByChildAndMode) {
    CPTZData d;
    d.pan = 10;
    d.tilt = -5;
    d.ToXML();
    EXPECT_EQ(xml_tree(d.XML()), "PTZData[1.0](pan=10,tilt=-5,zoom=0)");
    // Attaching the child is enough to switch the output. pan and tilt still hold 10 and -5 but
    // are no longer written, so a caller going back to continuous movement has to remove the child
    // first.
    d.AbsoluteHigh = std::make_unique<CAbsoluteHigh>();
    d.AbsoluteHigh->azimuth = 900;
    d.ToXML();
    EXPECT_EQ(xml_tree(d.XML()), "PTZData[1.0](AbsoluteHigh(elevation=0,azimuth=900,absoluteZoom=0))");
    // Reset releases children held by pointer. If AbsoluteHigh stayed, the next output would
    // contain it besides Relative, as in the table row that has both.
    d.Reset();
    EXPECT_FALSE(d.AbsoluteHigh);
    // A child whose values are all zero is still written: what counts is that it exists, not what
    // it holds.
    d.Relative = std::make_unique<CRelative>();
    d.ToXML();
    EXPECT_EQ(xml_tree(d.XML()), "PTZData[1.0](Relative(positionX=0,positionY=0,relativeZoom=0))");

    CWireless w;
    // With "disable" neither key block is written. A mode left empty is not the same thing as this
    // one, so it has to be set before writing an open network.
    w.WirelessSecurity.securityMode = "disable";
    w.ToXML();
    EXPECT_EQ(xml_tree(w.XML()),
              "Wireless[1.0](enabled=false,wirelessNetworkMode=,channel=,ssid=,wmmEnabled=false,"
              "WirelessSecurity(securityMode=disable))");
    // Reset of the parent leaves embedded children: they keep their values
    // unless their element is there, whose read resets them.
    w.WirelessSecurity.WPA.sharedKey = "k";
    // WirelessSecurity and its WPA part are members held by value, so there is no pointer to clear
    // and the key set above survives.
    w.Reset();
    EXPECT_EQ(w.WirelessSecurity.WPA.sharedKey, "k");
    // The WirelessSecurity element is there but has no WPA inside, so the mode is read and the
    // nested WPA object is not touched. Resetting goes down one level at a time, with the elements
    // that are found.
    ASSERT_EQ(w.FromXML(ns("Wireless", "<WirelessSecurity><securityMode>x</securityMode></WirelessSecurity>")), 0);
    EXPECT_EQ(w.WirelessSecurity.WPA.sharedKey, "k");
    // Now the WPA element is present, so its object is reset before its fields are read: the key
    // that is not in the reply becomes empty and the length becomes 3. To start with no old key,
    // use a new CWireless.
    ASSERT_EQ(w.FromXML(ns("Wireless", "<WirelessSecurity><WPA><wpaKeyLength>3</wpaKeyLength></WPA></WirelessSecurity>")), 0);
    EXPECT_EQ(w.WirelessSecurity.WPA.sharedKey, "");
    EXPECT_EQ(w.WirelessSecurity.WPA.wpaKeyLength, 3);

    // The password goes one way: it is written when set, while the CUser row in the table above
    // reads a reply with a password and ends up with an empty one. Writing back a user that was
    // just read therefore sends an empty password element unless the caller fills it in.
    CUser u;
    u.id = 1;
    u.userName = "admin";
    u.password = "pw";
    u.ToXML();
    EXPECT_EQ(xml_tree(u.XML()), "User(id=1,userName=admin,password=pw,priority=,ipAddress=,macAddress=,userLevel=)");
    // A list without entries still writes its root element, so the result is a valid document and
    // not an empty text, which FromXML would refuse.
    CPTZPresetList empty;
    empty.ToXML();
    EXPECT_EQ(xml_tree(empty.XML()), "PTZPresetList[1.0]");
}

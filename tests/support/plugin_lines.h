// The lines the plug-in prints, as the tests expect them, in one place. They
// are written out here, not taken from the plug-in, so that a changed line
// fails the tests. A status is given as the plug-in prints it, eight hex
// digits ("e0da0005"); a pointer as printf's "%p" gives it. Two lines end
// without a line feed, as the plug-in prints them: commandWriteFailed and
// replyReadFailed.
#pragma once

#include <string>

namespace qdtest::printed {

// Registration.
inline std::string missingInfoPlist(const std::string &bundleId)
{
    return "ERROR: Missing " + bundleId + " info.plist!\n";
}
inline const std::string kMissingCountryTable = "ERROR: Missing CountryISOCodes dict in plist!\n";

// The action on a contact.
inline const std::string kNoPhoneNumbers = "Contact has no phone numbers\n";
inline const std::string kNumberNotFound = "Phone number not found on contact\n";

// The dial string's rewrite.
inline const std::string kIddPrefix = "Phone number has IDD prefix.\n";
inline const std::string kIddLocalCall = "Phone number has IDD prefix but is local call\n";
inline const std::string kAddingNdd = "Adding NDD prefix to phone number\n";
inline const std::string kTooLong = "Phone number is too long to dial\n";
inline std::string extensionLeftOut(const std::string &extension)
{
    return "Phone number extension " + extension + " is not dialled\n";
}
// The words of letters that are not dialled, joined by ", ".
inline std::string lettersLeftOut(const std::string &words)
{
    return "Phone number letters " + words + " are not dialled\n";
}
// "+49 30 1234" rewritten with the German settings.
inline const std::string kGermanNumberInGermany = kIddPrefix + kIddLocalCall + kAddingNdd;

// Phone discovery and device set-up.
inline std::string masterPortFailed(const std::string &status)
{
    return "Quilldial: could not create master port, err = " + status + "\n";
}
inline const std::string kNoMatchingDictionary = "Quilldial: could not create matching dictionary\n";
inline const std::string kNoVendorNumber = "Quilldial: could not create CFNumberRef for vendor\n";
inline const std::string kNoProductNumber = "Quilldial: could not create CFNumberRef for product\n";
inline std::string plugInFailed(const std::string &status, const std::string &pointer)
{
    return "Quilldial: unable to create plugin. ret = " + status + ", iodev = " + pointer + "\n";
}
inline std::string deviceObjectFailed(const std::string &status, const std::string &pointer)
{
    return "Quilldial: unable to create a device interface. ret = " + status + ", dev = " + pointer + "\n";
}
inline std::string openDeviceFailed(const std::string &status)
{
    return "Quilldial: unable to open device. ret = " + status + "\n";
}
inline std::string configurationCountFailed(const std::string &status)
{
    return "Quilldial: unable to obtain the number of configurations. ret = " + status + "\n";
}
inline const std::string kNoConfigurationDescriptor = "Quilldial: unable to get config descriptor for index 0\n";
inline const std::string kSetConfigurationFailed = "Quilldial: unable to set the configuration\n";
inline const std::string kNoInterfaceIterator = "Quilldial: unable to create interface iterator\n";
inline std::string closeDeviceFailed(const std::string &status)
{
    return "Quilldial: error closing device - " + status + "\n";
}
inline std::string releaseDeviceFailed(const std::string &references)
{
    return "Quilldial: error releasing device - " + references + "\n";
}

// Interface set-up and the pipe check.
inline std::string interfaceObjectFailed(const std::string &status, const std::string &pointer)
{
    return "Quilldial: unable to create a device interface. ret = " + status + ", intf = " + pointer + "\n";
}
inline std::string openInterfaceFailed(const std::string &status)
{
    return "Quilldial: unable to open interface. ret = " + status + "\n";
}
inline std::string endpointCountFailed(const std::string &status)
{
    return "Quilldial: unable to get number of endpoints. ret = " + status + "\n";
}
inline std::string alternateSettingFailed(const std::string &status)
{
    return "Quilldial: unable to set alternate interface 1. ret = " + status + "\n";
}
inline std::string alternateEndpointCountFailed(const std::string &status)
{
    return "Quilldial: unable to get number of endpoints - alt setting 1. ret = " + status + "\n";
}
inline std::string pipePropertiesFailed(const std::string &pipe, const std::string &status)
{
    return "Quilldial: Unable to get USB pipe properties for pipe " + pipe + ", err = " + status + "\n";
}
inline std::string closeInterfaceFailed(const std::string &status)
{
    return "Quilldial: unable to close interface. ret = " + status + "\n";
}
inline std::string releaseInterfaceFailed(const std::string &references)
{
    return "Quilldial: unable to release interface. ret = " + references + "\n";
}

// The command exchange.
inline std::string commandWriteFailed(const std::string &status)
{
    return "Error: ControlRequest write failed, err " + status;
}
inline std::string replyReadFailed(const std::string &status)
{
    return "Error: ControlRequest read failed, err " + status;
}
inline std::string notificationReadFailed(const std::string &status)
{
    return "Error: ReadPipe failed, err " + status + "\n";
}
inline const std::string kNoReadyNotification = "Error: phone gave no ready notification within 5 seconds\n";

}  // namespace qdtest::printed

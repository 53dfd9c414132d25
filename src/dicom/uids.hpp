// The DICOM UIDs this program names: the application context, the SOP
// classes it uses itself, and the transfer syntaxes it treats specially.
#pragma once

#include <string_view>

namespace qz::dicom {

// DICOM Application Context Name, the only one there is.
inline constexpr const char* kApplicationContext = "1.2.840.10008.3.1.1.1";

// SOP Classes.
inline constexpr const char* kVerificationSopClass = "1.2.840.10008.1.1";

// Transfer syntaxes.
inline constexpr const char* kImplicitVrLittleEndian = "1.2.840.10008.1.2";
inline constexpr const char* kExplicitVrLittleEndian = "1.2.840.10008.1.2.1";
inline constexpr const char* kDeflatedExplicitVrLittleEndian = "1.2.840.10008.1.2.1.99";
inline constexpr const char* kExplicitVrBigEndian = "1.2.840.10008.1.2.2";
inline constexpr const char* kJpeg2000Lossless = "1.2.840.10008.1.2.4.90";
inline constexpr const char* kJpeg2000 = "1.2.840.10008.1.2.4.91";
inline constexpr const char* kJpeg2000Part2MulticomponentLossless = "1.2.840.10008.1.2.4.92";
inline constexpr const char* kJpeg2000Part2Multicomponent = "1.2.840.10008.1.2.4.93";
inline constexpr const char* kHtj2kLossless = "1.2.840.10008.1.2.4.201";
inline constexpr const char* kHtj2kLosslessRpcl = "1.2.840.10008.1.2.4.202";
inline constexpr const char* kHtj2k = "1.2.840.10008.1.2.4.203";

// Every standard transfer syntax lies under this root; private ones do not.
inline constexpr std::string_view kStandardTransferSyntaxRoot = "1.2.840.10008.1.2";

}  // namespace qz::dicom

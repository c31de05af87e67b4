#pragma once
// A configuration set for the virtual device to present, from a file: raw bytes, or the same
// bytes written as hex text ("09 02 04 01 …", with or without 0x, commas between bytes allowed,
// '#' starting a comment to the end of the line). A file with any byte that is neither printable
// nor white space is binary. The bytes are taken as they are, broken sets included; only an empty
// set and one longer than a configuration set can be (65535 bytes) are refused.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// False with a sentence for the user in *error.
bool parseDescriptorHex(std::string_view text, std::vector<uint8_t>* bytes, std::string* error);
bool readDescriptorFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

// The bytes as hex text that parseDescriptorHex reads back, for sending them on.
std::string descriptorHex(const std::vector<uint8_t>& bytes);

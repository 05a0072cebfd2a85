// Build-time tool: writes GDCM's registry of DICOM UIDs and their names as a sorted C++ table.
// The program looks names up in that table instead of linking GDCM, whose libraries build large
// dictionaries in their static initialisers: loading them cost every start of the program about
// 20 ms for a lookup only DICOM files need.
//
//     lumenfield-dicom-uid-table OUTPUT
#include <gdcmUIDs.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string c_string(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20 || ch >= 0x7f) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", ch);
            out += octal;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: lumenfield-dicom-uid-table OUTPUT\n";
        return 2;
    }
    std::vector<std::pair<std::string, std::string>> entries;
    std::set<std::string> seen;
    const unsigned count = gdcm::UIDs::GetNumberOfTransferSyntaxStrings();
    for (unsigned i = 0; i < count; ++i) {
        const char* const* entry = gdcm::UIDs::GetTransferSyntaxString(i);
        if (entry == nullptr || entry[0] == nullptr || entry[1] == nullptr || *entry[0] == '\0') continue;
        // A lookup takes the first entry of a UID, as GDCM's own search does.
        if (!seen.insert(entry[0]).second) continue;
        entries.emplace_back(entry[0], entry[1]);
    }
    std::sort(entries.begin(), entries.end());

    const std::string output = argv[1];
    const std::string partial = output + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << "// Generated at build time from GDCM's UID registry; sorted by UID.\n";
        for (const auto& [uid, name] : entries) out << "{" << c_string(uid) << ", " << c_string(name) << "},\n";
        if (!out.flush()) {
            std::cerr << "cannot write " << partial << "\n";
            return 1;
        }
    }
    if (std::rename(partial.c_str(), output.c_str()) != 0) {
        std::cerr << "cannot replace " << output << "\n";
        return 1;
    }
    std::cout << entries.size() << " UIDs\n";
    return entries.empty() ? 1 : 0;
}

// Small ustar archives for tests, with GNU long-name and PAX headers, and
// their gzip form.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace corvane::updater::testing {

// Collects tar entries in memory and hands them back as a plain or gzip archive. The public
// helpers go through entry(), which appends a 512-byte ustar header, the data and padding to out_,
// and return the builder so that calls can be chained. The long-name helpers append two entries,
// an extension header and then the file it names, and that order matters. tar() and gz() are
// const, so a builder can go on growing after either.
class TarBuilder {
 public:
  TarBuilder& file(const std::string& name, const std::string& data, char type = '0') {
    return entry(name, type, data, "");
  }
  TarBuilder& dir(const std::string& name) { return entry(name, '5', "", ""); }
  TarBuilder& symlink(const std::string& name, const std::string& target) {
    return entry(name, '2', "", target);
  }
  // A file whose name comes from a GNU long-name header.
  TarBuilder& gnu_long_file(const std::string& name, const std::string& data) {
    // The terminating NUL is part of the data and is counted in the header's size.
    entry("././@LongLink", 'L', name + '\0', "");
    return entry(name.substr(0, 99), '0', data, "");
  }
  // A file whose name comes from a PAX extended header.
  TarBuilder& pax_file(const std::string& name, const std::string& data) {
    std::string record = " path=" + name + "\n";
    // The length in a PAX record counts its own digits. For "pax/name" the rest is 15 bytes: 16
    // fails because 2 + 15 = 17, and 17 fits.
    std::size_t len = record.size() + 1;
    while (std::to_string(len).size() + record.size() != len) ++len;
    entry("PaxHeaders/x", 'x', std::to_string(len) + record, "");
    return entry("placeholder", '0', data, "");
  }
  TarBuilder& entry(const std::string& name, char type, const std::string& data, const std::string& link) {
    char h[512] = {};
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", type == '5' ? 0755 : 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011lo", static_cast<unsigned long>(data.size()));
    std::snprintf(h + 136, 12, "%011lo", 1700000000ul);
    h[156] = type;
    std::memcpy(h + 157, link.data(), std::min<std::size_t>(link.size(), 100));
    // Two literals, because "\000" in one piece would be read as a single NUL.
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
    // The checksum is summed with its own field filled with spaces.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    out_.append(h, 512);
    out_ += data;
    // 600 bytes of data get 424 of padding; the outer modulo keeps a multiple of 512 from gaining
    // an empty block.
    out_.append((512 - data.size() % 512) % 512, '\0');
    return *this;
  }
  std::string tar() const { return out_ + std::string(1024, '\0'); }
  std::string gz() const { return gzip(tar()); }

  static std::string gzip(const std::string& data) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip wrapper.
    if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2");
    }
    std::string out(deflateBound(&zs, data.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
  }

 private:
  std::string out_;
};

}  // namespace corvane::updater::testing

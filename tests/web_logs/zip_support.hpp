// Reads back the one-entry archives the service writes: header fields and
// the inflated entry, checked against the central directory.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::testing {

// Filled by read_single_entry_zip. Most fields come from the central directory; entries is the end
// record's count, handed back for the caller to check, and flags and local_extra come from the
// local header.
struct ZipEntry {
  std::string name;
  std::string data;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint16_t made_by = 0;
  std::uint32_t external_attributes = 0;
  std::uint16_t entries = 0;
  std::uint16_t flags = 0;
  std::string local_extra;  // the extra fields of the local header
  std::string central_extra;
};

// Reads a little-endian number of up to four bytes by going from the last byte to the first: 50 4b
// 05 06 becomes 0x06054b50. A field that runs past the end throws, so a cut archive fails the test
// instead of reading outside the view.
inline std::uint32_t zip_le(std::string_view s, std::size_t at, int bytes) {
  if (at + static_cast<std::size_t>(bytes) > s.size()) throw std::runtime_error("short archive");
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

inline ZipEntry read_single_entry_zip(std::string_view zip) {
  if (zip.size() < 22) throw std::runtime_error("short archive");
  // The end record is 22 bytes long when it has no comment, so it is looked for at that one place.
  // An archive with a trailing comment fails the signature check below.
  const std::size_t end = zip.size() - 22;
  if (zip_le(zip, end, 4) != 0x06054b50) throw std::runtime_error("no end record");
  ZipEntry e;
  e.entries = static_cast<std::uint16_t>(zip_le(zip, end + 10, 2));
  const std::size_t central = zip_le(zip, end + 16, 4);
  if (zip_le(zip, central, 4) != 0x02014b50) throw std::runtime_error("no central header");
  e.made_by = static_cast<std::uint16_t>(zip_le(zip, central + 4, 2));
  e.method = static_cast<std::uint16_t>(zip_le(zip, central + 10, 2));
  e.dos_time = static_cast<std::uint16_t>(zip_le(zip, central + 12, 2));
  e.dos_date = static_cast<std::uint16_t>(zip_le(zip, central + 14, 2));
  const std::uint32_t crc = zip_le(zip, central + 16, 4);
  const std::uint32_t packed = zip_le(zip, central + 20, 4);
  const std::uint32_t size = zip_le(zip, central + 24, 4);
  const std::size_t name_len = zip_le(zip, central + 28, 2);
  const std::size_t central_extra_len = zip_le(zip, central + 30, 2);
  e.external_attributes = zip_le(zip, central + 38, 4);
  const std::size_t local = zip_le(zip, central + 42, 4);
  e.name = std::string(zip.substr(central + 46, name_len));
  e.central_extra = std::string(zip.substr(central + 46 + name_len, central_extra_len));
  if (zip_le(zip, local, 4) != 0x04034b50) throw std::runtime_error("no local header");
  e.flags = static_cast<std::uint16_t>(zip_le(zip, local + 6, 2));
  if (zip_le(zip, central + 8, 2) != e.flags) throw std::runtime_error("flags disagree");
  // Flag 3: the CRC and sizes follow the data (an archive written as it goes out).
  const bool after_data = (e.flags & 8u) != 0;
  // With flag 3 set the local header must hold zeros for the CRC and both sizes; otherwise it must
  // repeat the central values.
  const std::uint32_t local_crc = after_data ? 0 : crc;
  const std::uint32_t local_packed = after_data ? 0 : packed;
  const std::uint32_t local_size = after_data ? 0 : size;
  if (zip_le(zip, local + 14, 4) != local_crc || zip_le(zip, local + 18, 4) != local_packed ||
      zip_le(zip, local + 22, 4) != local_size)
    throw std::runtime_error("local header disagrees");
  // Time and date are neighbouring two-byte fields, so one four-byte read compares both.
  if (zip_le(zip, local + 10, 4) != zip_le(zip, central + 12, 4)) throw std::runtime_error("local time disagrees");
  const std::size_t local_name_len = zip_le(zip, local + 26, 2);
  const std::size_t local_extra_len = zip_le(zip, local + 28, 2);
  e.local_extra = std::string(zip.substr(local + 30 + local_name_len, local_extra_len));
  const std::size_t data_at = local + 30 + local_name_len + local_extra_len;
  if (after_data) {
    // The descriptor is 16 bytes: signature, CRC, packed size and full size. With data at 40 and
    // 10 packed bytes it starts at 50, and the directory must start at 66, leaving no gap.
    const std::size_t d = data_at + packed;
    if (zip_le(zip, d, 4) != 0x08074b50 || zip_le(zip, d + 4, 4) != crc || zip_le(zip, d + 8, 4) != packed ||
        zip_le(zip, d + 12, 4) != size || d + 16 != central)
      throw std::runtime_error("data descriptor disagrees");
  } else if (data_at + packed != central) {
    throw std::runtime_error("data does not end where the directory begins");
  }
  e.data.resize(size);
  z_stream zs{};
  // Negative window bits select raw deflate, since zip entries carry no zlib header or checksum.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) throw std::runtime_error("inflate init");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + data_at));
  zs.avail_in = packed;
  zs.next_out = reinterpret_cast<Bytef*>(e.data.data());
  zs.avail_out = size;
  // One call has to finish the stream, because the output buffer is exactly the stated size. A
  // longer stream runs out of room and a shorter one fails the total_out check.
  const int rc = inflate(&zs, Z_FINISH);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || zs.total_out != size) throw std::runtime_error("bad deflate data");
  if (crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(e.data.data()), size) != crc)
    throw std::runtime_error("bad crc");
  return e;
}

}  // namespace corvane::testing

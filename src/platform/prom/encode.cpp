/*
 * Serializes metric families into one of four exposition formats and compresses byte strings with
 * gzip. Encode appends to the caller's buffer family by family and returns at the first error,
 * leaving the output of earlier families in place. Gzip works independently on a complete buffer
 * and returns either the compressed bytes or an error with an empty string.
 */
#include "platform/prom/encode.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <zlib.h>

#include <climits>

#include "platform/prom/text_format.hpp"

namespace vemora::prom {
namespace {

// Writes seven bits per byte, lowest group first, with the high bit set on all but the last byte:
// 300 becomes AC 02.
void appendVarint(std::string& out, std::size_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

}  // namespace

Error Encode(std::string& out, const MetricFamilies& families, Format format) {
  for (const auto& family : families) {
    switch (format) {
      case Format::Text:
        if (Error err = WriteText(out, family)) return err;
        break;
      case Format::ProtoDelimited: {
        std::string message;
        if (!family.SerializeToString(&message)) {
          return Errorf("cannot serialize metric family {}", family.name());
        }
        // A serialized protobuf message does not mark its own end, so the length goes first.
        appendVarint(out, message.size());
        out += message;
        break;
      }
      case Format::ProtoText: {
        std::string text;
        if (!google::protobuf::TextFormat::PrintToString(family, &text)) {
          return Errorf("cannot print metric family {}", family.name());
        }
        out += text;
        out += '\n';
        break;
      }
      case Format::ProtoCompact:
        // ShortDebugString, unlike TextFormat's single-line mode, leaves no trailing blank.
        out += family.ShortDebugString();
        out += '\n';
        break;
    }
  }
  return {};
}

std::pair<std::string, Error> Gzip(std::string_view data) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip header and trailer instead of the zlib ones.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {{}, Error("gzip: cannot initialise the compressor")};
  }
  std::string out;
  // Sized for the worst case, because the single deflate call below has to finish without more
  // output space.
  out.resize(deflateBound(&stream, static_cast<uLong>(data.size())) + 32);
  // zlib's interface is not const-correct; it never writes through next_in.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // avail_in is only as wide as uInt, so larger input is reported as an error instead of being
  // compressed from a truncated length.
  int rc = data.size() > UINT_MAX ? Z_BUF_ERROR : deflate(&stream, Z_FINISH);
  std::size_t written = stream.total_out;
  // Runs before the result is checked so that the compressor state is released on failure too.
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return {{}, Errorf("gzip: compression failed ({})", rc)};
  out.resize(written);
  return {std::move(out), Error()};
}

}  // namespace vemora::prom

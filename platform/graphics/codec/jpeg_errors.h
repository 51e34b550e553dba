// libjpeg's error handling for the decoder and the encoder alike: error_exit longjmps to the setjmp of the
// call that made the struct, and warnings that mean image data was lost count as errors.
#pragma once

#include <cstdio>  // jpeglib.h needs FILE
//
#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>

namespace cg::codec::detail {

struct JpegErrors {
  jpeg_error_mgr base;  // first member: the library's pointer to it points to this
  jmp_buf jump;
};

inline void fail(j_common_ptr c) {
  longjmp(reinterpret_cast<JpegErrors*>(c->err)->jump, 1);
}

inline void message(j_common_ptr c, int level) {
  if (level >= 0) return;  // trace output
  switch (c->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
      fail(c);
      break;
    default:
      ++c->err->num_warnings;
  }
}

}  // namespace cg::codec::detail

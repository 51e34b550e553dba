// The scan of a common baseline JPEG decoded here at 1/8 scale, for the sums of its reduced decode.
#pragma once

#include <cstdio>  // jpeglib.h needs FILE
//
#include <jpeglib.h>

#include "cg/bitmap.h"

namespace cg::codec::detail {

// The components' rows (one line of `width` samples each, `count` lines) added to the sums as libjpeg's RGBA
// output of those samples would have them, for a file in `space` (grey, YCbCr or RGB).
void addPlaneRows(J_COLOR_SPACE space, JSAMPROW* rows[3], JDIMENSION count, JDIMENSION width,
                  cg::ChannelSums* sums);

// For a file past jpeg_read_header and jpeg_calc_output_dimensions at 1/8 scale, whose components (read as
// `space`) all decode at the output size: decodes its one scan from the source's next byte and adds the
// components' samples, exactly as libjpeg would decode them, to `sums` with addPlaneRows. Takes baseline
// Huffman files of 8-bit samples with one scan holding every component (1 or 3 of them) whose blocks each
// decode to one sample or to 2 × 2, with or without restarts. False, with `sums` as it was and libjpeg's
// state untouched, for any other file and for anything unexpected in the data (a bad code, data ending early
// or going on past the last block, a restart marker out of order, anything but the end of the image after the
// scan): libjpeg then decodes the file itself, giving the same sums or failing as it must.
[[nodiscard]] bool sumEighthScan(const jpeg_decompress_struct& info, J_COLOR_SPACE space,
                                 cg::ChannelSums* sums);

}  // namespace cg::codec::detail

// The PNG writer's deflate compressor, made for filtered screen rows.
//
// Screens filtered with Up are mostly long runs of one byte (flat fields and vertical edges give zeros, soft
// vertical gradients a repeated small difference) between short stretches of detail (text, icons, the
// blur's grain). A general compressor finds the runs' matches quickly but then enters every position of
// every run into its hash chains, which is most of its time on such rows. This one measures each run with
// vector compares and codes it at once as matches at distance 1 without entering it anywhere; only the
// detail between runs goes through a hash chain search (a greedy parse, as fast general compressors do).
// Each block gets its own Huffman codes (or is fixed-coded or stored, whichever is smallest).
//
// A stream may be compressed in parts at once: each part codes a contiguous span of the data, its matches
// may reach back into the data before it (which the reader has decoded by then), and every part but the
// last ends byte-aligned (an empty stored block, not the last), so the parts' outputs follow one another as
// they are.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cg::codec::detail {

// The most bytes deflatePart() writes for a part of `size` bytes.
size_t deflatePartBound(size_t size);

// Compresses data[begin, end) as raw deflate into `out` (deflatePartBound(end - begin) bytes) and returns the
// bytes written. Matches reach back at most 32 KiB, and not before `data`. `last` ends the stream (the final
// block); otherwise the output ends byte-aligned for the next part to follow.
size_t deflatePart(const uint8_t* data, size_t begin, size_t end, bool last, uint8_t* out);

// The blocks' Huffman code lengths for `n` symbols (at most 288) of the given frequencies, none longer than
// `limit`: a complete code for the symbols of nonzero frequency (with a second symbol when there is one
// only), none for the others.
void huffmanLengths(const uint32_t* frequency, int n, int limit, uint8_t* lengths);

}  // namespace cg::codec::detail

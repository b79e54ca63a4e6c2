// What the block coder codes, counted on the quantised coefficients that
// compress hands its stage observer: the positions it visits, and of those
// the ones it codes with a value code of their own, the rest being zeros
// inside zero runs, which only add to a run length.
#pragma once

#include <cstdint>

#include "kavo/kavo.h"

namespace bench {

struct CoefficientCount {
    uint64_t positions = 0;  // every position of every level's blocks, first coefficients included
    uint64_t coded = 0;      // coded with a value code: positions less runZeros
    uint64_t nonzero = 0;
    uint64_t runZeros = 0;  // zeros inside zero runs
    uint64_t runs = 0;      // run lengths written (zero lengths too)
};

// The counts of the image's levels and blocks under the header's coder
// mode, following the run rules of the encoder. Plain layouts only (the
// mosaics' sub-lattices are not walked): false for a mosaic.
bool countCoefficients(const int16_t* planes, const kavo::Header& header, const int32_t* chromaFlag,
                       CoefficientCount& count);

}  // namespace bench

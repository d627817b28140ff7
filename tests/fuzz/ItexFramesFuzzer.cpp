// ITEX projection frames: a 64-byte header with the comment length and the frame size, the comment,
// then 16-bit pixels. A frame is only made from pixels the bytes hold.
#include "io/ProjectionRawFileLoaderExtra.h"
#include "tests/fuzz/FuzzTarget.h"

#include <span>

KESTRION_FUZZ_TARGET(itexFrames)
{
	using namespace Kestrion;
	const auto bytes = std::as_bytes(std::span(p_data, p_size));
	if (auto frame = CT::ProjectionRawFileLoaderExtra::loadITEX(bytes, "frame.img"))
		Fuzz::check(frame->elementCount() * 2 + 64 <= static_cast<std::int64_t>(p_size), "a frame holds no more pixels than the file");
	return 0;
}

// The per-frame correction files of the legacy geometry ("MotionDetected.txt", "MotionDetPars.txt",
// "IsoMatrices.txt"), for a record of up to 15 frames. A part left out is a missing file.
#include "data/ConeBeamFramePars.h"
#include "tests/fuzz/FuzzTarget.h"

KESTRION_FUZZ_TARGET(frameCorrectionFiles)
{
	using namespace Kestrion;
	Fuzz::Input input(p_data, p_size);
	const int frames = input.byte() % 16;
	const std::uint8_t present = input.byte();
	const auto parts = input.parts(3);
	const std::string folder = Fuzz::scratchFolder();
	const char* names[] = {"MotionDetected.txt", "MotionDetPars.txt", "IsoMatrices.txt"};
	for (size_t k = 0; k < parts.size(); ++k)
		if (present & (1u << k))
			Fuzz::writeFile(folder + "/" + names[k], parts[k]);
	CT::ConeBeamFramePars pars;
	pars.resize(frames);
	pars.load(folder);
	Fuzz::check(pars.frameCount() == frames, "loading keeps the frame count");
	return 0;
}

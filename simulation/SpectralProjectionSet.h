#pragma once
// Working pieces of the spectral X-ray simulation on its projection sets: giving a set exactly the
// frames of a run or of the idle preview, and photon noise on relative intensities.
#include "data/FullGeometryRepresentation.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::CT::Spectral
{
	/// Gives `set` exactly `frames` new, single-channel float frames of width x height pixels whose
	/// spacing spreads the detector (mm) over the pixels, frame i numbered (i, frames) in its
	/// "CT.Detector" (signalled only on change; sources created where missing, kept otherwise).
	/// Frames beyond `frames` are removed, the others replaced, missing ones appended. With
	/// `records`, the list is refilled with one record per frame: source (0, 0, 1200) mm, the
	/// frame's world-to-detector matrix, (i, frames) and the frame's world descriptor.
	void updateProjections(SharedImageSet& set, int frames, int width, int height, float detectorSizeX, float detectorSizeY,
		std::vector<GeometryUtils::FullGeometryRepresentation>* records);

	/// Photon noise on relative intensities in place: a value v becomes a Poisson count of mean
	/// v photonsPerPixel, divided by photonsPerPixel; then every value is bounded to
	/// [float nearest 1e-12, largest finite float]. Fewer than one photon per pixel counts as one,
	/// with a warning. A seed makes the noise repeatable. False (values unchanged by the filter,
	/// still bounded) when the noise filter fails.
	bool addNoise(SharedImageSet& set, int photonsPerPixel, std::optional<std::uint64_t> seed = std::nullopt);
}

#pragma once
// The per-pixel steps of the projection preprocessing, each over the selected frames of a set
// (all frames when nothing is selected): flat-field correction or min/air normalisation, gain-drift
// correction, frame masks, log conversion and the filling of dead pixels.
//
// Values are read and written in original intensity units through the image-expression engine,
// so frames with a current GPU copy are corrected on the GPU and the others on the CPU; integer
// frames round to nearest. The full-scale value F of a set is the largest value its focus frame's
// pixel type stores, in original units (1 for floating-point frames without a mapping).
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kestrion
{
	class ExplicitMask;
	class MemImage;
	class SharedImage;
	class SharedImageSet;
}

namespace Kestrion::CT::ProjectionCorrection
{
	constexpr const char* kCategory = "CT.ProjectionPreProcessing.Algorithm";
	constexpr const char* kTimerCategory = "ProjectionPreprocessingAlgorithm";

	/// F of the set: the storage range of its focus frame mapped back to original units.
	double fullScaleValue(const SharedImageSet& set);

	/// One frame of raw pixels from a headerless file of `reference`'s width and height; the
	/// element size follows from the file size (1 unsigned 8-bit, 2 unsigned 16-bit, 4 float).
	/// Returned as a float image; null with an error in the log naming the file and the reason when
	/// it is missing, no regular file, does not fit the frame size or cannot be read.
	std::unique_ptr<SharedImage> loadFloatImageWithSameSizeAs(const MemImage& reference, const std::string& path);

	/// With both `flat` and `dark`: the flat/dark rule per pixel, clamped to [0, airValue], then
	/// [minimum, airValue] stretched onto [0, F] unless that is already [0, F]. The minimum is
	/// `minValue`, or with `measureMinimum` the smallest value the rule produced over the selected
	/// frames (reported through `measuredMinimum`), so that the densest rays keep their values.
	/// Without both images: the min/air normalisation of `in` into `out`.
	/// False, with `out` unwritten and an error logged, for a flat image that is not float.
	bool applyFlatFieldCorrection(SharedImageSet& in, SharedImageSet& out, SharedImage* flat, SharedImage* dark, double minValue, double airValue,
		bool measureMinimum = false, double* measuredMinimum = nullptr);

	/// Divides out a linear drift of the frame means over the selected frames of `in` (positions
	/// 0, 1, ... within the selection), fitted robustly; the factors scale `in` with `applyToInput`,
	/// else `out`. Returns the factors in selection order. A frame where the fitted line is not
	/// positive keeps factor 1, with a warning.
	std::optional<std::vector<double>> applyGainCorrection(SharedImageSet& in, SharedImageSet& out, bool applyToInput, double inlierThreshold);

	/// Sets the pixels that a frame's mask excludes to F of `out`. A separate `out` receives the
	/// masks that do not depend on pixel values; the others are dropped with a warning per frame.
	void applyMasks(SharedImageSet& in, SharedImageSet& out, bool inPlace);

	/// ln(F / Y) of every pixel, with [0, F] first lifted onto [floorValue, F], scaled so that the
	/// largest attenuation ln(F / max(floorValue, ε)) fills F; ε is 1 for integer frames and 2^−126
	/// otherwise. Returns that largest attenuation (maxLog).
	double applyLogConversion(SharedImageSet& in, SharedImageSet& out, double floorValue);

	/// Fills the mask's nonzero pixels (holes) of every selected frame with the mean of their valid
	/// 8-neighbours, ring by ring. It stops once all holes are filled, after a pass that fills
	/// nothing, or after 10000 passes; holes never reached hold 0. Returns the number filled.
	template <class T>
	int fillHoles(SharedImageSet& set, const ExplicitMask& mask);
	/// The instance for the pixel type of the set's focus frame; -1 for a type without one.
	int fillHolesForPixelType(SharedImageSet& set, const ExplicitMask& mask);
}

#pragma once
// Maps a volume's values to Hounsfield units through (value, HU) pairs, linearly between the pairs
// or along a natural cubic spline through them, and stores the result as a new 16-bit unsigned
// volume that reads back in HU: stored = (HU + 1024) x scale with the image's shift 1024 and scale 4
// (or 1 for 12-bit output, stored 0..4095). HU are clamped to [-1024, 15359.75] (12-bit: 3071);
// values below the first pair take its HU, above the last pair the last HU (linear mode; the
// spline continues along its end tangents and the clamp bounds it). Only the set's current image
// is converted; the output set holds that one image.
//
// The pairs may come from a text file of numbers, read pairwise (value, HU) until the end or the
// first token that is not a number. Pairs are used in ascending order of value; two pairs of one
// value, or a value or HU that is not finite, are refused. A file that cannot be read (missing, no
// regular file such as a FIFO, too large) is logged with its reason and leaves the pairs as they
// were; compute then fails (status 1).
//
// A floating-point volume (attenuation in 1/mm from a reconstruction) has no default pairs: water's
// attenuation depends on the scan's energy, which the volume does not record, so the user gives
// (0, -1000) and (water's attenuation, 0); until then compute refuses and names them.
#include "host/lib/Algorithm.h"
#include "frame/sdk/Parameter.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kestrion
{
	class MemImage;
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class HUCalibrationAlgorithm : public Algorithm
	{
	public:
		/// A float volume starts without pairs (its water value is not known; compute refuses and
		/// says which pairs to give); others keep the integer default.
		explicit HUCalibrationAlgorithm(SharedImageSet& input);
		~HUCalibrationAlgorithm() override;

		/// One image set (a CT volume, or any image set when no CT volume is selected).
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// Also reads the deprecated keys "useSplineInterpolation", "Hounsfield unit mappings" and
		/// "Hounsfield LUT", each overriding the current key with a warning.
		void configure(const Properties* p) override;
		void compute() override;
		OwningDataList takeOutput() override;

		SharedImageSet& inImage() const { return m_input; }

		/// Pairs of the text file, in file order; nullopt, with the reason in `error`, when it
		/// cannot be read (it is no regular file, or larger than a table of the most pairs).
		static std::optional<std::vector<Eigen::Vector2d>> readLut(const std::string& path, std::string* error = nullptr);

		Parameter<std::vector<Eigen::Vector2d>> p_valueToHUmapping{
		    "valueToHUmapping", std::vector<Eigen::Vector2d>{Eigen::Vector2d(-1024, -1024), Eigen::Vector2d(15359, 15359)}, this};
		Parameter<std::string> p_lutFile{"lutFile", std::string(), this};
		Parameter<bool> p_useSplineInterp{"useSplineInterp", false, this};
		Parameter<bool> p_convertTo12Bit{"convertTo12Bit", false, this};

	private:
		SharedImageSet& m_input;
		std::unique_ptr<SharedImageSet> m_output;
	};

	/// The calibrated 16-bit copy of `image` (values read as stored / scale - shift), with `pairs`
	/// sorted ascending by value and free of duplicates; null when it cannot be allocated or the
	/// pixel type is unknown.
	std::unique_ptr<MemImage> applyCalibration(const MemImage& image, const std::vector<Eigen::Vector2d>& pairs, bool spline, bool twelveBit);
}

#pragma once
// Per-pixel calibration of a flat-panel detector: an offset (dark) map, gain maps at several
// exposure levels with their mean gains, a defect mask and a collimator map, kept as a folder of
// headerless raw images ("offsetMean.raw", "gainMean_NN.raw", "mask.raw", "collimator.raw").
// It corrects single frames, and computes a calibration from dark, white, transition and
// collimator acquisitions.
#include "host/core/Configurable.h"
#include "host/lib/MemImage.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Kestrion::CT
{
	class DetectorCalibration : public Configurable
	{
	public:
		/// Layout of a synthetic calibration acquisition (dark, bright, dark) with planted defects.
		/// The defaults are the full detector; tests use smaller layouts.
		struct SyntheticSequence
		{
			int width = 992;
			int height = 672;
			int frames = 400;
			int firstBright = 100; ///< X-rays on from this frame ...
			int lastBright = 299;  ///< ... to this one
			double darkLevel = 50.0;
			double brightLevel = 3500.0;
			double noise = 0.5;
			int deadColumn = 700;
			std::int64_t deadPixel = 22222;
			std::int64_t lagPixel = 66666; ///< first of five pixels that brighten over five frames
			std::int64_t gainPixel = 66680; ///< first of eleven pixels whose gain rises ...
			int gainStep = 7;                ///< ... this many frames after the source comes on ...
			double gainFactor = 1.05;        ///< ... by this factor
		};

		DetectorCalibration();
		~DetectorCalibration() override;

		/// Reads "path", "maps", "width", "height", "depth", "darkFile", "gainFile", "maskFile" and
		/// "waterPreCorrectCoeffs" and loads the calibration folder.
		void configure(const Properties* properties) override;
		/// Writes the settings of a loaded or computed calibration. It never writes the calibration
		/// files: describing the object must not change a folder on disk (use saveCalibration).
		void configuration(Properties* properties) const override;

		/// Frees every map and acquisition; keeps the explicit file names and the coefficients.
		void reset();
		/// Loads the maps of `width` x `height` pixels; calibrated afterwards unless a requested
		/// gain map is missing or has the wrong size, or the arguments are implausible.
		void loadCalibration(const std::string& folder, int width, int height, int maps);
		/// Writes the calibration into `folder` (created when missing), every file through a
		/// temporary; gain maps numbered by decreasing mean gain. False when not calibrated or a
		/// file could not be written.
		bool saveCalibration(const std::string& folder) const;
		/// Fills `image` from a raw file of float pixels, or of unsigned 16-bit pixels when the file
		/// has half the size; false (with a warning for a wrong size) otherwise.
		static bool loadFloat(TypedImage<float>& image, const char* fileName);

		/// Offset and multi-level gain correction of one frame in place. Nothing when not
		/// calibrated; a warning and nothing when there is no gain map or the frame's size differs
		/// from the maps.
		void correctImage(MemImage& image) const;
		/// Marks the pixels outside the main peak of the value histogram. `mask` must have the
		/// image's size (otherwise nothing is written and false returned).
		static bool findDefectivePixels(const TypedImage<float>& image, TypedImage<std::uint8_t>& mask);

		// --- acquisition (computing a calibration)
		void setDarkFieldSeries(const std::vector<const MemImage*>& frames);
		void setTransitionSeries(const std::vector<const MemImage*>& frames);
		void setCollimatorSeries(const std::vector<const MemImage*>& frames);
		void addWhiteFieldSeries(const std::vector<const MemImage*>& frames);
		/// Computes offset, defect mask, gain maps and collimator map from the acquisitions. Does
		/// nothing when the dark or white series is empty, or (with an error) when an acquisition
		/// frame's size differs from the first dark frame's.
		void calibrate();
		/// Writes a synthetic acquisition into `folder` ("darkfield", "whitefield/01",
		/// "full_sequence", "mask_reference.raw"); leaves the object reset.
		void generateCalibrationSequence(const std::string& folder);
		void generateCalibrationSequence(const std::string& folder, const SyntheticSequence& layout);

		// --- read access; the images stay owned by the calibration
		bool isCalibrated() const { return m_isCalibrated; }
		const TypedImage<float>* offsetMap() const { return m_offsetMap.get(); }
		std::vector<const TypedImage<float>*> gainMaps() const;
		const std::vector<float>& meanGains() const { return m_meanGains; }
		const TypedImage<std::uint8_t>* mask() const { return m_mask.get(); }
		const TypedImage<std::uint8_t>* collimator() const { return m_collimator.get(); }
		const std::vector<double>& waterPreCorrectCoeffs() const { return m_waterPreCorrectCoeffs; }
		int depth() const { return m_depth; }
		const std::string& path() const { return m_path; }

	private:
		using Series = std::vector<std::unique_ptr<MemImage>>;
		static void copySeries(Series& target, const std::vector<const MemImage*>& frames);
		/// Map of `width` x `height` floats from a raw file, or null; the file size is checked
		/// before anything is allocated.
		static std::unique_ptr<TypedImage<float>> loadFloatMap(const std::string& fileName, int width, int height);
		static std::unique_ptr<TypedImage<std::uint8_t>> loadByteMap(const std::string& fileName, int width, int height);
		/// Mean over the pixels that the mask (when present) marks good, in the two-step
		/// normalised sum that keeps large maps accurate.
		static float meanOverGoodPixels(const TypedImage<float>& map, const TypedImage<std::uint8_t>* mask);
		float correctValue(std::int64_t p, float x) const;
		bool acquisitionSizesMatch(int width, int height) const;
		/// Marks the pixels whose response to the source switching differs from the detector's.
		int markTemporalDefects(int switchFrame, TypedImage<std::uint8_t>& mask) const;

		Series m_darkFieldSeries;
		Series m_transitionSeries;
		std::vector<Series> m_whiteFieldSeries;
		Series m_collimatorSeries;
		std::unique_ptr<TypedImage<float>> m_offsetMap;
		std::vector<std::unique_ptr<TypedImage<float>>> m_gainMaps;
		std::vector<float> m_meanGains;
		std::vector<double> m_waterPreCorrectCoeffs;
		int m_depth = -1;
		int m_width = 0;
		int m_height = 0;
		std::unique_ptr<TypedImage<std::uint8_t>> m_mask;
		std::unique_ptr<TypedImage<std::uint8_t>> m_collimator;
		bool m_isCalibrated = false;
		std::string m_path;
		std::string m_darkFile;
		std::string m_gainFile;
		std::string m_maskFile;
	};
}

// The Hounsfield calibration against its stored-value rule (stored = (HU + 1024) x scale), its
// look-up-table files, its deprecated keys and its refusals; the host spline curve it may use.
#include "correction/HUCalibrationAlgorithm.h"
#include "host/core/LogCapture.h"
#include "host/core/Properties.h"
#include "host/lib/Curve.h"
#include "host/lib/Selection.h"
#include "host/lib/SharedImageSet.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	using Pairs = std::vector<Eigen::Vector2d>;

	/// A one-row volume of the given values (stored as (value + shift) * scale).
	std::unique_ptr<SharedImageSet> rowVolume(PixelType type, const std::vector<double>& values, double shift = 0, double scale = 1)
	{
		ImageDescriptor d(type, int(values.size()), 1, 1);
		d.shift = shift;
		d.scale = scale;
		auto set = TestSupport::makeSet(1, d, 0.0, [&](int x, int, int, int) { return (values[size_t(x)] + shift) * scale; });
		set->setModality(Data::Modality::CT);
		return set;
	}

	std::vector<std::uint16_t> storedOf(SharedImageSet& out)
	{
		const auto& img = TestSupport::typed<std::uint16_t>(out, 0);
		return {img.data(), img.data() + img.elementCount()};
	}

	/// Runs the calibration; the output set, or null when it failed (status 1).
	std::unique_ptr<SharedImageSet> runCalibration(HUCalibrationAlgorithm& algorithm)
	{
		algorithm.compute();
		auto list = algorithm.takeOutput();
		if (algorithm.status() != Algorithm::Success)
		{
			EXPECT_EQ(algorithm.status(), Algorithm::Error);
			EXPECT_EQ(list.size(), 0u);
			return nullptr;
		}
		auto set = list.extractFirst<SharedImageSet>();
		EXPECT_TRUE(set);
		return set;
	}

	TEST(HUCalibration, StoredValuesReadBackInHu)
	{
		const struct
		{
			const char* what;
			PixelType type;
			double shift, scale;
			bool twelveBit;
			std::vector<double> values;
			std::vector<std::uint16_t> stored;
			Pairs pairs; ///< empty: the defaults
		} cases[] = {
		    {"defaults, 16-bit", PixelType::Int, 0, 1, false, {-1024, 0, 1000, 15359, 20000, -3000}, {0, 4096, 8096, 65532, 65532, 0}, {}},
		    {"12-bit", PixelType::Int, 0, 1, true, {3071, 5000, -1024}, {4095, 4095, 0}, {}},
		    {"float volume, pairs given", PixelType::Float, 0, 1, false, {0, 2, 4, std::nan("")}, {0, 32766, 65532, 0}, {{0, -1024}, {4, 15359}}},
		    {"input shift 1024, scale 1", PixelType::UShort, 1024, 1, false, {0, -1024}, {4096, 0}, {}},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.what);
			auto volume = rowVolume(c.type, c.values, c.shift, c.scale);
			HUCalibrationAlgorithm algorithm(*volume);
			algorithm.p_convertTo12Bit.setValue(c.twelveBit);
			if (!c.pairs.empty())
				algorithm.p_valueToHUmapping.setValue(c.pairs);
			auto out = runCalibration(algorithm);
			ASSERT_TRUE(out);
			EXPECT_EQ(storedOf(*out), c.stored);
			const ImageDescriptor& d = out->get(0)->descriptor();
			EXPECT_EQ(d.pixelType, PixelType::UShort);
			EXPECT_EQ(d.shift, 1024);
			EXPECT_EQ(d.scale, c.twelveBit ? 1 : 4);
			// The host reads stored / scale - shift: HU again (0 HU in the third case of the first row).
			EXPECT_EQ(out->get(0)->mem()->valueAt(0) / d.scale - d.shift, double(c.stored[0]) / d.scale - 1024);
			EXPECT_EQ(out->modality(), Data::Modality::CT);
		}
	}

	TEST(HUCalibration, AttenuationVolumeNeedsItsWaterPair)
	{
		// A slice of a reconstruction in 1/mm: air, a water disk and a bone-like insert of twice the
		// water's attenuation. Water at 60 keV: mu/rho = 0.2059 cm^2/g at 1 g/cm^3, 0.02059 / mm.
		constexpr double water = 0.02059;
		ImageDescriptor d(PixelType::Float, 32, 32, 1);
		d.spacing = Eigen::Vector3d(1, 1, 1);
		auto volume = TestSupport::makeSet(1, d, 0.0, [&](int x, int y, int, int) {
			const double r = std::hypot(x + 0.5 - 16, y + 0.5 - 16), insert = std::hypot(x + 0.5 - 20, y + 0.5 - 16);
			return insert < 3 ? 2 * water : r < 12 ? water : 0.0;
		});
		volume->setModality(Data::Modality::CT);
		// No fixed pairs fit every energy: the default refuses and names what to give.
		HUCalibrationAlgorithm algorithm(*volume);
		EXPECT_TRUE(algorithm.p_valueToHUmapping.value().empty());
		{
			Log::Capture capture;
			EXPECT_FALSE(runCalibration(algorithm));
			const auto errors = capture.entries("HUCalibrationAlgorithm");
			ASSERT_EQ(errors.size(), 1u);
			EXPECT_NE(errors[0].message.find("valueToHUmapping"), std::string::npos);
			EXPECT_NE(errors[0].message.find("(0, -1000) and (water's attenuation, 0)"), std::string::npos);
		}
		// With the water pair: HU = 1000 (mu - mu_water) / (mu_water - mu_air); the volume holds
		// water as a float.
		const double stored = double(float(water));
		algorithm.p_valueToHUmapping.setValue(Pairs{{0, -1000}, {stored, 0}, {3 * stored, 2000}});
		auto out = runCalibration(algorithm);
		ASSERT_TRUE(out);
		const auto values = storedOf(*out);
		auto huAt = [&](int x, int y) { return values[size_t(y * 32 + x)] / 4.0 - 1024; };
		EXPECT_EQ(huAt(0, 0), -1000);  // air
		EXPECT_EQ(huAt(10, 16), 0);    // water
		EXPECT_EQ(huAt(20, 16), 1000); // twice the water
	}

	TEST(HUCalibration, PairsAreUsedInOrderOfValueAndPairValuesAreExact)
	{
		auto volume = rowVolume(PixelType::Double, {-5, 0, 500, 1000, 3000, 4000});
		HUCalibrationAlgorithm algorithm(*volume);
		// Given out of order: used sorted by value.
		algorithm.p_valueToHUmapping.setValue(Pairs{{3000, 2000}, {0, -1000}, {1000, 0}});
		auto out = runCalibration(algorithm);
		ASSERT_TRUE(out);
		// (HU + 1024) * 4: -1000, -1000, -500, 0, 2000, 2000 HU.
		EXPECT_EQ(storedOf(*out), (std::vector<std::uint16_t>{96, 96, 2096, 4096, 12096, 12096}));

		// Spline mode through the same pairs meets them exactly; collinear pairs give the line.
		algorithm.p_useSplineInterp.setValue(true);
		out = runCalibration(algorithm);
		ASSERT_TRUE(out);
		const auto spline = storedOf(*out);
		EXPECT_EQ(spline[1], 96);
		EXPECT_EQ(spline[3], 4096);
		EXPECT_EQ(spline[4], 12096);
	}

	TEST(HUCalibration, MalformedPairsAreRefused)
	{
		const double inf = std::numeric_limits<double>::infinity();
		const Pairs cases[] = {{{0, 0}}, {}, {{0, 0}, {0, 10}}, {{0, 0}, {inf, 10}}, {{0, std::nan("")}, {1, 10}}};
		for (const auto& pairs : cases)
		{
			auto volume = rowVolume(PixelType::Float, {1});
			HUCalibrationAlgorithm algorithm(*volume);
			algorithm.p_valueToHUmapping.setValue(pairs);
			Log::Capture capture;
			EXPECT_FALSE(runCalibration(algorithm)) << pairs.size();
			EXPECT_FALSE(capture.entries("HUCalibrationAlgorithm").empty());
		}
	}

	class LutFile : public testing::Test
	{
	protected:
		std::string write(const std::string& text)
		{
			std::ofstream(m_path) << text;
			return m_path.string();
		}
		void TearDown() override { std::filesystem::remove(m_path); }

		std::filesystem::path m_path = std::filesystem::temp_directory_path() / ("hu-lut-" + std::to_string(::getpid()) + ".txt");
	};

	TEST_F(LutFile, PairsOfTheFileReplaceTheMapping)
	{
		auto volume = rowVolume(PixelType::Double, {1000});
		HUCalibrationAlgorithm algorithm(*volume);
		algorithm.p_lutFile.setValue(write("0 -1000\n1000 0\n3000 2000\n7\n"));
		Log::Capture capture;
		auto out = runCalibration(algorithm);
		ASSERT_TRUE(out);
		EXPECT_EQ(algorithm.p_valueToHUmapping.value(), (Pairs{{0, -1000}, {1000, 0}, {3000, 2000}}));
		EXPECT_EQ(storedOf(*out), std::vector<std::uint16_t>{4096});
		EXPECT_EQ(capture.count("Loaded LUT from " + m_path.string()), 1u);
		// Reading stops at the first token that is not a number.
		EXPECT_EQ(*HUCalibrationAlgorithm::readLut(write("1 2 3 4, 5 6")), (Pairs{{1, 2}, {3, 4}}));
		EXPECT_EQ(*HUCalibrationAlgorithm::readLut(write("1 2 x 3 4")), (Pairs{{1, 2}}));
	}

	TEST_F(LutFile, ShortEmptyAndMissingFilesFail)
	{
		const Pairs user{{0, -1024}, {10, 1000}};
		enum Kind
		{
			Text,
			Missing,
			Fifo,
			Large
		};
		const struct
		{
			const char* what;
			Kind kind;
			std::string text;
			Pairs after;
			std::string message;
		} cases[] = {{"one pair", Text, "5 6\n", Pairs{{5, 6}}, "At least to calibration pairs are required"},
		             {"empty", Text, "", Pairs{}, "At least to calibration pairs are required"},
		             {"missing", Missing, "", user, "Could not open the LUT file " + m_path.string() + ": No such file or directory"},
		             // Opening a FIFO for reading would wait for a writer forever.
		             {"a FIFO", Fifo, "", user, "Could not open the LUT file " + m_path.string() + ": it is not a regular file"},
		             {"larger than the most pairs", Large, "", user,
		              "Could not open the LUT file " + m_path.string() + ": it holds 67108865 bytes, more than the 67108864 such a file may hold"}};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.what);
			auto volume = rowVolume(PixelType::Float, {1});
			HUCalibrationAlgorithm algorithm(*volume);
			algorithm.p_valueToHUmapping.setValue(user);
			std::filesystem::remove(m_path);
			if (c.kind == Text)
				write(c.text);
			else if (c.kind == Fifo)
				ASSERT_EQ(::mkfifo(m_path.c_str(), 0600), 0);
			else if (c.kind == Large)
			{
				// Sparse: the size counts, not the content.
				write("0 0\n");
				std::filesystem::resize_file(m_path, (std::uintmax_t(64) << 20) + 1);
			}
			algorithm.p_lutFile.setValue(m_path.string());
			Log::Capture capture;
			EXPECT_FALSE(runCalibration(algorithm));
			EXPECT_EQ(algorithm.p_valueToHUmapping.value(), c.after);
			EXPECT_EQ(capture.count(c.message), 1u);
		}
	}

	TEST(HUCalibration, DeprecatedKeysOverrideTheCurrentOnes)
	{
		auto volume = rowVolume(PixelType::Float, {1});
		HUCalibrationAlgorithm algorithm(*volume);
		Properties p;
		p.setParam("useSplineInterp", false);
		p.setParam("useSplineInterpolation", true);
		p.setParam("Hounsfield unit mappings", Pairs{{1, 2}, {3, 4}});
		p.setParam("Hounsfield LUT", std::string("table.txt"));
		Log::Capture capture;
		algorithm.configure(&p);
		EXPECT_TRUE(algorithm.p_useSplineInterp.value());
		EXPECT_EQ(algorithm.p_valueToHUmapping.value(), (Pairs{{1, 2}, {3, 4}}));
		EXPECT_EQ(algorithm.p_lutFile.value(), "table.txt");
		EXPECT_EQ(capture.count("Deprecated parameter detected: \"useSplineInterpolation\". Please use \"useSplineInterp\" instead."), 1u);
		EXPECT_EQ(capture.entries("CT.Calibration.HUCalibration").size(), 3u);
		// They are never written.
		Properties written;
		algorithm.configuration(&written);
		EXPECT_FALSE(written.hasParam("useSplineInterpolation"));
		EXPECT_TRUE(written.hasParam("valueToHUmapping"));
	}

	TEST(HUCalibration, OnlyTheCurrentImageOfASetIsConverted)
	{
		ImageDescriptor d(PixelType::Short, 4, 1, 1);
		auto set = TestSupport::makeSet(3, d, 100.0, [](int x, int, int, int) { return 10.0 * x; });
		set->setSelection(Selection(std::vector<int>{1}));
		HUCalibrationAlgorithm algorithm(*set);
		auto out = runCalibration(algorithm);
		ASSERT_TRUE(out);
		ASSERT_EQ(out->size(), 1);
		// Frame 1 holds 100 + 10 x.
		EXPECT_EQ(storedOf(*out), (std::vector<std::uint16_t>{4496, 4536, 4576, 4616}));
		EXPECT_TRUE(HUCalibrationAlgorithm::createCompatible(DataList({set.get()}), nullptr));
		EXPECT_FALSE(HUCalibrationAlgorithm::createCompatible(DataList({set.get(), out.get()}), nullptr));
	}

	TEST(Curve, PassesThroughItsPairsAndKeepsLines)
	{
		std::mt19937 rng(3);
		std::uniform_real_distribution<double> u(-100, 100);
		std::vector<double> x{-3, 0.5, 2, 7, 7.5, 40}, y;
		for (size_t i = 0; i < x.size(); ++i)
			y.push_back(u(rng));
		const Curve curve(x, y);
		for (size_t i = 0; i < x.size(); ++i)
			EXPECT_EQ(curve.evaluate(x[i]), y[i]) << i;
		// Between pairs the natural spline's second derivative is continuous: finite differences
		// from both sides of an inner pair agree.
		const double h = 1e-4;
		for (size_t i = 1; i + 1 < x.size(); ++i)
		{
			const double left = (curve.evaluate(x[i]) - 2 * curve.evaluate(x[i] - h) + curve.evaluate(x[i] - 2 * h)) / (h * h);
			const double right = (curve.evaluate(x[i] + 2 * h) - 2 * curve.evaluate(x[i] + h) + curve.evaluate(x[i])) / (h * h);
			EXPECT_NEAR(left, right, 1e-2 * (1 + std::abs(left))) << i;
		}
		// Collinear pairs (in any order) give the line everywhere, beyond the ends too.
		const Curve line({4, -2, 10, 1}, {3 * 4 - 7, 3 * -2 - 7, 3 * 10 - 7, 3 * 1 - 7});
		for (double v = -20; v <= 30; v += 0.37)
			EXPECT_NEAR(line.evaluate(v), 3 * v - 7, 1e-9) << v;
		EXPECT_THROW(Curve({1}, {1}), std::invalid_argument);
		EXPECT_THROW(Curve({1, 1}, {1, 2}), std::invalid_argument);
		EXPECT_THROW(Curve({1, std::nan("")}, {1, 2}), std::invalid_argument);
	}

	TEST(HUCalibration, SplineModeEqualsLinearModeOnCollinearPairs)
	{
		std::vector<double> values;
		// Within the pairs and below them (where both give -1024 after the clamp); above the last
		// pair the linear mode holds its HU while the spline goes on along the line.
		for (int i = -10; i <= 40; ++i)
			values.push_back(0.1 * i);
		auto volume = rowVolume(PixelType::Float, values);
		HUCalibrationAlgorithm algorithm(*volume);
		algorithm.p_valueToHUmapping.setValue(Pairs{{0, -1024}, {1, 3071.75}, {2, 7167.5}, {4, 15359}});
		auto linear = runCalibration(algorithm);
		algorithm.p_useSplineInterp.setValue(true);
		auto spline = runCalibration(algorithm);
		ASSERT_TRUE(linear && spline);
		const auto a = storedOf(*linear), b = storedOf(*spline);
		for (size_t i = 0; i < a.size(); ++i)
			EXPECT_LE(std::abs(int(a[i]) - int(b[i])), 1) << values[i]; // truncation of equal HU within 1e-9
	}
}

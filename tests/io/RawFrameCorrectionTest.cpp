#include "data/ConeBeamMetadata.h"
#include "host/core/LogCapture.h"
#include "host/lib/Mask.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "io/RawFrameCorrection.h"
#include "io/ProjectionRawFileLoader.h"
#include "tests/io/IoTestFiles.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cmath>

namespace Kestrion::CT
{
	namespace
	{
		using namespace Kestrion::TestSupport;

		/// Changes settings of the correction as the loader does, before init.
		template <class Change>
		void change(RawFrameCorrection& pre, Change edit)
		{
			RawFrameCorrection::Settings settings = pre.settings();
			edit(settings);
			pre.setSettings(settings);
		}

		std::unique_ptr<TypedImage<std::uint16_t>> frameOf(int width, int height, const std::vector<std::uint16_t>& values)
		{
			auto frame = std::make_unique<TypedImage<std::uint16_t>>(width, height);
			std::copy(values.begin(), values.end(), frame->data());
			return frame;
		}

		std::unique_ptr<TypedImage<float>> floatMap(int width, int height, const std::vector<float>& values)
		{
			auto map = std::make_unique<TypedImage<float>>(width, height);
			if (values.size() == 1)
				std::fill(map->data(), map->data() + map->elementCount(), values[0]);
			else
				std::copy(values.begin(), values.end(), map->data());
			return map;
		}

		TEST(RawFrameCorrection, LogConversionAgainstAnAirLevel)
		{
			SharedImageSet set;
			set.components().add(std::make_unique<ConeBeamMetadata>());
			set.add(frameOf(5, 1, {4096, 1, 5000, 0, 2048}));
			RawFrameCorrection pre(set);
			change(pre, [&](RawFrameCorrection::Settings& s) { s.airValue = 4096; s.minValue = 1.0; });
			Log::Capture capture(Log::Info);
			pre.process(nullptr);

			// ln(4096 / v) * 65535 / ln 4096: air 0, one count 65535, 2048 a twelfth of the span;
			// 5000 (brighter than air) is limited to 0 and counted, 0 gives 65535 uncounted.
			EXPECT_EQ(pixels(*set.mem(0)), (std::vector<std::uint16_t>{0, 65535, 0, 65535, 5461}));
			EXPECT_EQ(capture.count("Warning: 1 values exceeded valid range"), 1u);
			EXPECT_EQ(capture.count("Relative scale of log values 8.31777"), 1u);
			EXPECT_TRUE(pre.directMode());
			EXPECT_NEAR(ConeBeamMetadata::get(set)->p_globalScaling.value(), 0.3 * std::log(4096.0), 1e-12);
		}

		struct CalibrationMaps
		{
			static constexpr int W = 64, H = 48;
			std::unique_ptr<TypedImage<float>> offset = floatMap(W, H, {100.0f});
			std::unique_ptr<TypedImage<float>> low = floatMap(W, H, {1100.0f});
			std::unique_ptr<TypedImage<float>> high = floatMap(W, H, {3100.0f});
			std::unique_ptr<TypedImage<std::uint8_t>> mask = std::make_unique<TypedImage<std::uint8_t>>(W, H);
			CalibrationMaps()
			{
				for (int i = 0; i < W * H; ++i)
				{
					(*low)[i] += float(i % 13);
					(*high)[i] += float(i % 7);
				}
				(*mask)[70] = (*mask)[71] = (*mask)[1000] = 1;
			}
			void lend(RawFrameCorrection& pre) const
			{
				pre.setDefectMask(mask.get());
				pre.setOffsetMap(offset.get());
				pre.setGainMaps({high.get(), low.get()});
			}
		};

		std::vector<std::vector<std::uint16_t>> loadAndCorrect(const std::filesystem::path& folder, const CalibrationMaps& calibration, bool direct, int threads)
		{
			SharedImageSet set;
			RawFrameCorrection pre(set);
			calibration.lend(pre);
			pre.setThreadCount(threads);
			change(pre, [&](RawFrameCorrection::Settings& s) { s.cropping = Eigen::Vector4i(3, 2, 1, 4); s.flipVertical = true; });
			if (direct)
				change(pre, [&](RawFrameCorrection::Settings& s) { s.airValue = 4000; });
			ProjectionRawFileLoader loader(set);
			loader.setFormat(ImageDescriptor(PixelType::UShort, CalibrationMaps::W, CalibrationMaps::H));
			// Each new frame is scheduled as it arrives, as the raw folder import does.
			loader.setFrameAdded([&pre] { pre.scheduleNewFrames(); });
			loader.setMutex(&pre.frameMutex());
			const int files = loader.setFolder(folder.string());
			pre.init(files, true);
			loader.load(0);
			pre.process(nullptr);
			std::vector<std::vector<std::uint16_t>> frames;
			for (int k = 0; k < set.size(); ++k)
				frames.push_back(pixels(*set.mem(k)));
			return frames;
		}

		TEST(RawFrameCorrection, ResultDoesNotDependOnTheThreadCount)
		{
			TempFolder temp;
			for (int k = 0; k < 20; ++k)
				writeBytes(temp.path() / ("p" + std::to_string(100 + k) + ".raw"),
					rawFrame(CalibrationMaps::W, CalibrationMaps::H, [k](int i) { return std::uint16_t(150 + (i * 37 + k * 101) % 3800); }));
			const CalibrationMaps calibration;
			for (bool direct : {true, false})
			{
				const auto one = loadAndCorrect(temp.path(), calibration, direct, 1);
				const auto eight = loadAndCorrect(temp.path(), calibration, direct, 8);
				ASSERT_EQ(one.size(), 20u);
				EXPECT_EQ(one, eight) << (direct ? "direct" : "two-pass");
				// Cropped to 59 x 43; every frame converted (the raw frames hold no value above 3950).
				EXPECT_EQ(one[0].size(), size_t(59 * 43));
				EXPECT_NE(one[0], one[1]);
			}
		}

		TEST(RawFrameCorrection, TwoPassRangeIsThatOfCorrectedValuesInsideTheCrop)
		{
			SharedImageSet set;
			const auto offset = floatMap(4, 3, {100.0f});
			const auto gain = floatMap(4, 3, {1100.0f}); // factor mean / (gain - offset) = 1.1
			std::vector<std::uint16_t> values(12, 1600);
			values[5] = 1100;  // inside the 2 x 1 window (x 1..2, y 1)
			values[6] = 2100;  // inside
			values[0] = 60000; // outside, raw extremes that must not set the scale
			values[11] = 5;
			set.add(frameOf(4, 3, values));
			RawFrameCorrection pre(set);
			pre.setOffsetMap(offset.get());
			pre.setGainMaps({gain.get()});
			change(pre, [&](RawFrameCorrection::Settings& s) { s.cropping = Eigen::Vector4i(1, 1, 1, 1); });
			pre.process(nullptr);
			EXPECT_FALSE(pre.directMode());
			EXPECT_DOUBLE_EQ(pre.minimumValue(), 1000.0 * 1.1);
			EXPECT_DOUBLE_EQ(pre.airLevel(), 2000.0 * 1.1);
			ASSERT_EQ(set.mem(0)->width(), 2);
			// Air (the brightest corrected value) becomes 0, the darkest full attenuation.
			EXPECT_EQ(pixels(*set.mem(0)), (std::vector<std::uint16_t>{65535, 0}));
		}

		/// The frame's own mask limits the pixels that count while loading: the raw extremes outside
		/// it set neither the scale nor the air level. A mask made for another frame size is not
		/// applied, and then every pixel counts.
		TEST(RawFrameCorrection, FrameMaskLimitsTheRangeWhileLoading)
		{
			class CentreMask : public Mask
			{
			public:
				explicit CentreMask(int width) : m_width(width) {}
				std::uint8_t maskValue(const Eigen::Vector3i& p, const float[4]) const override { return p.y() == 1 && p.x() >= 1 && p.x() <= 2; }
				bool requiresPixelValue() const override { return false; }
				bool isCompatible(const SharedImage* frame) const override { return frame && frame->descriptor().width == m_width; }

			private:
				int m_width;
			};
			const auto offset = floatMap(4, 3, {100.0f});
			const auto gain = floatMap(4, 3, {1100.0f}); // factor mean / (gain - offset) = 1.1
			std::vector<std::uint16_t> values(12, 1600);
			values[5] = 1100;  // inside the mask (x 1..2, y 1)
			values[6] = 2100;  // inside
			values[0] = 60000; // outside: raw extremes that must not set the scale
			values[11] = 5;
			for (const int maskWidth : {4, 5})
			{
				SharedImageSet set;
				set.add(frameOf(4, 3, values));
				set.setMask(0, std::make_shared<CentreMask>(maskWidth));
				RawFrameCorrection pre(set);
				pre.setOffsetMap(offset.get());
				pre.setGainMaps({gain.get()});
				Log::Capture capture(Log::Warning);
				pre.init(1, true);
				pre.scheduleFrame(0);
				pre.process(nullptr);
				if (maskWidth == 4)
				{
					EXPECT_DOUBLE_EQ(pre.minimumValue(), 1000.0 * 1.1);
					EXPECT_DOUBLE_EQ(pre.airLevel(), 2000.0 * 1.1);
				}
				else
				{
					EXPECT_LT(pre.minimumValue(), 1000.0);
					EXPECT_GT(pre.airLevel(), 50000.0);
					EXPECT_TRUE(capture.contains("Frame 0 does not fit its mask")) << maskWidth;
				}
			}
		}

		TEST(RawFrameCorrection, DegenerateGainLevelsNeverLeaveAFrameHalfConverted)
		{
			SharedImageSet set;
			const auto offset = floatMap(4, 1, {0, 0, 0, 0});
			const auto lower = floatMap(4, 1, {3000, 1000, 1000, 3000}); // mean 2000
			const auto upper = floatMap(4, 1, {3000, 3000, 3000, 3000}); // mean 3000
			set.add(frameOf(4, 1, {2000, 2000, 1000, 2500}));
			RawFrameCorrection pre(set);
			pre.setOffsetMap(offset.get());
			pre.setGainMaps({upper.get(), lower.get()});
			change(pre, [&](RawFrameCorrection::Settings& s) { s.originalValues = true; s.airValue = 65535; }); // original values scaled by 65535 / air = 1
			Log::Capture capture;
			pre.process(nullptr);
			EXPECT_EQ(pre.globalGains(), (std::vector<double>{2000.0, 3000.0}));
			// Pixels 0 and 3 have equal levels: they keep the offset-corrected value; pixels 1 and
			// 2, after the faulty one, are corrected (2000 -> 3000, 1000 -> 2000).
			EXPECT_EQ(pixels(*set.mem(0)), (std::vector<std::uint16_t>{2000, 3000, 2000, 2500}));
			EXPECT_EQ(capture.count("Gain is zero at 2 pixels; they keep their offset-corrected values and are left out of the range"), 1u);
		}

		TEST(RawFrameCorrection, MapsOfAnotherSizeAreNotApplied)
		{
			SharedImageSet set;
			const auto offset = floatMap(4, 1, {10.0f});
			const auto gain = floatMap(4, 1, {20.0f});
			TypedImage<std::uint8_t> mask(4, 1);
			mask[3] = 1;
			set.add(frameOf(6, 1, {100, 200, 300, 400, 500, 600}));
			RawFrameCorrection pre(set);
			pre.setDefectMask(&mask);
			pre.setOffsetMap(offset.get());
			pre.setGainMaps({gain.get()});
			change(pre, [&](RawFrameCorrection::Settings& s) { s.originalValues = true; s.airValue = 65535; });
			Log::Capture capture;
			// Announced without a pool and never scheduled: process still corrects the frame once.
			pre.init(1, false);
			pre.process(nullptr);
			EXPECT_EQ(capture.count("Frame 0 has 6 x 1 pixels, unlike the calibration maps; it is converted without detector correction"), 1u);
			EXPECT_EQ(pixels(*set.mem(0)), (std::vector<std::uint16_t>{100, 200, 300, 400, 500, 600}));
		}

		TEST(RawFrameCorrection, BitDepthIsLimitedToSixteen)
		{
			SharedImageSet set;
			RawFrameCorrection pre(set);
			change(pre, [&](RawFrameCorrection::Settings& s) { s.bitDepth = 40; });
			Log::Capture capture;
			pre.init(1, false);
			EXPECT_TRUE(pre.directMode());
			EXPECT_DOUBLE_EQ(pre.airLevel(), 65535.0);
			EXPECT_DOUBLE_EQ(pre.scale(), 65535.0 / std::log(65535.0));
			EXPECT_EQ(capture.count("A bit depth of 40 exceeds the 16 bits of the frames; 16 is used"), 1u);
		}

		TEST(RawFrameCorrection, EachFrameIsScheduledOnce)
		{
			SharedImageSet set;
			RawFrameCorrection pre(set);
			pre.scheduleFrame(0); // before init: no pool, nothing happens
			change(pre, [&](RawFrameCorrection::Settings& s) { s.originalValues = true; s.airValue = 4095; }); // integer factor 16
			pre.setThreadCount(2);
			pre.init(3, true);
			for (int k = 0; k < 3; ++k)
				set.add(frameOf(2, 1, {std::uint16_t(k + 1), 100}));
			pre.scheduleFrame(-1);
			pre.scheduleFrame(0);
			pre.scheduleFrame(0);
			pre.scheduleNewFrames();
			pre.scheduleNewFrames();
			set.add(frameOf(2, 1, {7, 7})); // beyond the announced count
			pre.scheduleNewFrames();
			pre.process(nullptr);
			for (int k = 0; k < 3; ++k)
				EXPECT_EQ(pixels(*set.mem(k)), (std::vector<std::uint16_t>{std::uint16_t(16 * (k + 1)), 1600})) << k;
			EXPECT_EQ(pixels(*set.mem(3)), (std::vector<std::uint16_t>{7, 7}));
		}

		/// Calibration maps and raw values that reach every case of the conversion: the dark end,
		/// saturation, defects, values beyond air.
		struct ConversionCase
		{
			ConversionCase(int width, int height)
				: offset(floatMap(width, height, {0.0f}))
				, low(floatMap(width, height, {0.0f}))
				, high(floatMap(width, height, {0.0f}))
				, defects(width, height)
				, values(size_t(width) * height)
			{
				for (int i = 0; i < width * height; ++i)
				{
					(*offset)[i] = 90.0f + 0.37f * float(i % 29);
					(*low)[i] = 2500.0f + float((i * 13) % 1000);
					(*high)[i] = 9000.0f + float((i * 7) % 3000);
					defects[i] = i % 97 == 0 ? 1 : 0;
					// Every 16-bit value range, the dark end and saturation included.
					values[size_t(i)] = i < 64 ? std::uint16_t(i) : i % 211 == 0 ? std::uint16_t(65535) : std::uint16_t((std::uint32_t(i) * 2654435761u) % 65536u);
				}
			}
			std::unique_ptr<TypedImage<float>> offset, low, high;
			TypedImage<std::uint8_t> defects;
			std::vector<std::uint16_t> values;
		};

		/// Log values of corrected frames against the plain double-precision formulas: offset,
		/// gains weighted between the levels that enclose the value (extrapolated outside them),
		/// then trunc(ln(air / value) * 65535 / ln(air / min)). Defective and saturated pixels are
		/// converted uncorrected. Only a reference value within 1e-6 of an integer may round the
		/// other way.
		TEST(RawFrameCorrection, ConversionMatchesTheDoublePrecisionFormulas)
		{
			constexpr int W = 128, H = 96;
			constexpr double air = 16000.0;
			const ConversionCase c(W, H);
			const auto& offset = c.offset;
			const auto& low = c.low;
			const auto& high = c.high;
			const TypedImage<std::uint8_t>& defects = c.defects;
			const std::vector<std::uint16_t>& values = c.values;
			auto mean = [&](const TypedImage<float>& map) {
				double sum = 0.0;
				int count = 0;
				for (int i = 0; i < W * H; ++i)
					if (!defects[i])
						sum += map[i], ++count;
				return sum / count;
			};
			for (const int levels : {1, 2})
			{
				SCOPED_TRACE(std::to_string(levels) + " gain levels");
				SharedImageSet set;
				RawFrameCorrection pre(set);
				pre.setDefectMask(&defects);
				pre.setOffsetMap(offset.get());
				pre.setGainMaps(levels == 1 ? std::vector<const TypedImage<float>*>{low.get()} : std::vector<const TypedImage<float>*>{high.get(), low.get()});
				change(pre, [&](RawFrameCorrection::Settings& s) { s.airValue = int(air); });
				pre.init(1, false);
				auto frame = frameOf(W, H, values);
				double minimum = 0.0, maximum = 0.0;
				Log::Capture capture(Log::Info);
				pre.convertFrame(frame.get(), true, minimum, maximum, nullptr);

				const double gLow = mean(*low), gHigh = mean(*high), scale = 65535.0 / std::log(air);
				int nearInteger = 0, limited = 0;
				for (int i = 0; i < W * H; ++i)
				{
					double v = values[size_t(i)];
					if (!defects[i] && v < 65535.0)
					{
						const double o = (*offset)[i], I = (*low)[i], K = (*high)[i];
						v = std::max(v - o, 0.0);
						v = levels == 1 ? v * gLow / (I - o) : v * ((K - v) * gLow / I + (v - I) * gHigh / K) / (K - I);
						v = std::clamp(v, 0.0, 65535.0);
					}
					const double l = v < 1.0 ? 65535.0 : std::log(air / v) * scale;
					const int expected = l > 65535.5 ? 65535 : l < 0.0 ? 0 : int(l);
					limited += v >= 1.0 && !defects[i] && (l > 65535.5 || l < 0.0);
					const int got = (*frame)[i];
					if (v >= 1.0 && l >= 0.0 && std::abs(l - std::round(l)) < 1e-6)
					{
						++nearInteger;
						EXPECT_LE(std::abs(got - l), 1.0) << i;
					}
					else
						ASSERT_EQ(got, expected) << "pixel " << i << ", value " << values[size_t(i)];
				}
				EXPECT_LT(nearInteger, 20);
				// Values brighter than air are limited and counted, not left to wrap.
				EXPECT_GT(limited, 1000);
				EXPECT_EQ(capture.count("Warning: " + std::to_string(limited) + " values exceeded valid range"), 1u);
			}
		}

		/// Keeps every pixel; a frame mask sends the conversion down its pixel-by-pixel path.
		class KeepEveryPixel : public Mask
		{
		public:
			std::uint8_t maskValue(const Eigen::Vector3i&, const float[4]) const override { return 1; }
			bool requiresPixelValue() const override { return false; }
			bool isCompatible(const SharedImage*) const override { return true; }
		};

		/// Rows wider than the blocks that are corrected together, with a remainder, against the
		/// same frame converted pixel by pixel: equal bytes, range and counts, with defects,
		/// saturation, gainless pixels, values beyond air and a crop window.
		TEST(RawFrameCorrection, BlockwiseConversionEqualsThePixelwiseOne)
		{
			constexpr int W = 300, H = 20;
			ConversionCase c(W, H);
			// Equal levels admit no correction.
			for (int i = 5; i < W * H; i += 389)
				(*c.high)[i] = (*c.low)[i];
			SharedImageSet set;
			RawFrameCorrection pre(set);
			pre.setDefectMask(&c.defects);
			pre.setOffsetMap(c.offset.get());
			pre.setGainMaps({c.high.get(), c.low.get()});
			change(pre, [&](RawFrameCorrection::Settings& s) { s.airValue = 16000; });
			pre.init(1, false);
			const Eigen::Vector4i window(7, 2, 290, 17);
			const KeepEveryPixel keep;
			// Converted, and only measured as in the first of two passes.
			for (bool convert : {true, false})
			{
				SCOPED_TRACE(convert ? "converted" : "measured");
				std::vector<std::uint16_t> converted[2];
				double minimum[2] = {}, maximum[2] = {};
				std::vector<std::string> messages[2];
				for (int pixelwise : {0, 1})
				{
					auto frame = frameOf(W, H, c.values);
					Log::Capture capture(Log::Info);
					pre.convertFrame(frame.get(), convert, minimum[pixelwise], maximum[pixelwise], pixelwise ? &keep : nullptr, window);
					converted[pixelwise] = pixels(*frame);
					for (const auto& entry : capture.entries())
						messages[pixelwise].push_back(entry.message);
				}
				EXPECT_EQ(converted[0], converted[1]);
				EXPECT_EQ(minimum[0], minimum[1]);
				EXPECT_EQ(maximum[0], maximum[1]);
				EXPECT_EQ(messages[0], messages[1]);
				// The cases above all occur: limited values (when converting) and gainless pixels are reported.
				ASSERT_EQ(messages[0].size(), convert ? 2u : 1u);
				if (!convert)
				{
					EXPECT_EQ(converted[0], c.values);
				}
			}
		}

		/// The workers of the pool follow the cores the process may use, not the machine's.
		TEST(RawFrameCorrection, PoolFollowsTheAffinityMask)
		{
			struct Affinity
			{
				cpu_set_t saved{};
				bool confined = false;
				~Affinity()
				{
					if (confined)
						::sched_setaffinity(0, sizeof(saved), &saved);
				}
			} affinity;
			ASSERT_EQ(::sched_getaffinity(0, sizeof(affinity.saved), &affinity.saved), 0);
			int first = 0;
			while (!CPU_ISSET(first, &affinity.saved))
				++first;
			cpu_set_t one;
			CPU_ZERO(&one);
			CPU_SET(first, &one);
			ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
			affinity.confined = true;
			SharedImageSet set;
			RawFrameCorrection pre(set);
			change(pre, [&](RawFrameCorrection::Settings& s) { s.airValue = 4096; });
			Log::Capture capture(Log::Info);
			pre.init(1, true);
			EXPECT_EQ(capture.count("Using 1 threads for pre-processing."), 1u);
		}

		/// Every frame corrected on the pool has its defects closed, frames after the first too.
		TEST(RawFrameCorrection, DefectsAreClosedInEveryFrame)
		{
			constexpr int W = 6, H = 5, frames = 4;
			TypedImage<std::uint8_t> mask(W, H);
			// A 2 x 2 blob: the first ring closes each pixel from its two good neighbours.
			mask[W + 1] = mask[W + 2] = mask[2 * W + 1] = mask[2 * W + 2] = 1;
			mask[4 * W + 5] = 1; // a corner, closed from two neighbours
			SharedImageSet set;
			RawFrameCorrection pre(set);
			pre.setDefectMask(&mask);
			change(pre, [&](RawFrameCorrection::Settings& s) { s.originalValues = true; s.airValue = 65535; }); // original values kept as they are
			pre.setThreadCount(3);
			Log::Capture capture(Log::Info);
			pre.init(frames, true);
			for (int k = 0; k < frames; ++k)
			{
				std::vector<std::uint16_t> values(W * H);
				for (int i = 0; i < W * H; ++i)
					values[size_t(i)] = std::uint16_t(100 * (k + 1) + 10 * (i % W) + i / W);
				set.add(frameOf(W, H, values));
			}
			pre.scheduleNewFrames();
			pre.process(nullptr);
			for (int k = 0; k < frames; ++k)
			{
				SCOPED_TRACE(k);
				const auto v = pixels(*set.mem(k));
				auto at = [&](int x, int y) { return int(v[size_t(y * W + x)]); };
				const int base = 100 * (k + 1);
				// Pixel (x, y) holds base + 10 x + y; a mean of neighbours is truncated.
				EXPECT_EQ(at(1, 1), (at(0, 1) + at(1, 0)) / 2);
				EXPECT_EQ(at(2, 1), (base + 30 + 1 + base + 20 + 0) / 2);
				EXPECT_EQ(at(1, 2), (base + 0 + 2 + base + 10 + 3) / 2);
				EXPECT_EQ(at(2, 2), (base + 30 + 2 + base + 20 + 3) / 2);
				EXPECT_EQ(at(5, 4), (base + 40 + 4 + base + 50 + 3) / 2);
				EXPECT_EQ(at(3, 3), base + 33);
			}
			EXPECT_EQ(capture.count("Closed 5 gaps"), 1u);
		}

		TEST(RawFrameCorrection, ClosesDefectsRingByRing)
		{
			auto frame = frameOf(3, 3, {10, 20, 30, 40, 999, 60, 70, 80, 90});
			TypedImage<std::uint8_t> mask(3, 3);
			mask[4] = 1;
			EXPECT_EQ(RawFrameCorrection::applyMask(frame.get(), &mask), 1);
			EXPECT_EQ((*frame)[4], (20 + 40 + 60 + 80) / 4);

			// A 3 x 1 run in a 5 x 1 row: the ends first, then the middle from its closed neighbours.
			auto row = frameOf(5, 1, {10, 0, 0, 0, 50});
			TypedImage<std::uint8_t> run(5, 1);
			run[1] = run[2] = run[3] = 1;
			EXPECT_EQ(RawFrameCorrection::applyMask(row.get(), &run), 3);
			EXPECT_EQ(pixels(*row), (std::vector<std::uint16_t>{10, 10, 30, 50, 50}));

			TypedImage<std::uint8_t> all(5, 1);
			std::fill(all.data(), all.data() + 5, 1);
			EXPECT_EQ(RawFrameCorrection::applyMask(row.get(), &all), 0);
			TypedImage<std::uint8_t> small(2, 1);
			EXPECT_EQ(RawFrameCorrection::applyMask(row.get(), &small), 0);
		}
	}
}

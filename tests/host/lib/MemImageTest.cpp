/*
 * Checks typed pixel images in memory, and frames that hold such an image beside an optional GPU
 * copy. The image tests fix the element order, the checked casts, how values are converted on
 * storing, and how impossible layouts are refused with a logged reason. The frame tests follow
 * change signals, cloning and replacement of contents, then use a counting fake GPU copy to show
 * that pixels are transferred only on request and only when the other side was marked newer. Tests
 * that count log messages open their capture first, since the counts cover what is logged while it
 * exists.
 */
#include "host/core/LogCapture.h"
#include "host/lib/FrameAllocation.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <limits>

#include <omp.h>

using namespace Kestrion;

namespace
{
	TEST(TypedImage, InterleavesChannelsWithXFastest)
	{
		// Four different extents make a swapped axis show up; with 4 x 3 x 2 x 2 the walk covers
		// 48 elements, or 192 bytes of float.
		auto image = TestSupport::makeImage<float>(4, 3, 2, 2);
		const float* raw = image->data();
		// Walking memory in order must visit c, then x, then y, then z.
		std::int64_t i = 0;
		for (int z = 0; z < 2; ++z)
			for (int y = 0; y < 3; ++y)
				for (int x = 0; x < 4; ++x)
					for (int c = 0; c < 2; ++c, ++i)
						ASSERT_EQ(raw[i], TestSupport::rampValue(x, y, z, c)) << x << y << z << c;
		EXPECT_EQ(i, image->elementCount());
		EXPECT_EQ(image->byteSize(), i * 4);
		// After the loops i is 48, so the last element, at(3, 2, 1, 1), must sit at raw + 47.
		EXPECT_EQ(&image->at(3, 2, 1, 1), raw + i - 1);
	}

	TEST(TypedImage, CastChecksTheElementType)
	{
		std::unique_ptr<MemImage> image = MemImage::create(ImageDescriptor(PixelType::Short, 2, 2, 1));
		ASSERT_TRUE(image);
		EXPECT_EQ(TypedImage<std::int16_t>::cast(image.get()), image.get());
		// Short and UShort have the same size, so the cast has to compare the type itself and not
		// the element width.
		EXPECT_EQ(TypedImage<std::uint16_t>::cast(image.get()), nullptr);
		EXPECT_EQ(TypedImage<float>::cast(image.get()), nullptr);
		// A bare nullptr carries no image type from which to pick the const or the non-const form
		// of cast, hence the explicit pointer type.
		EXPECT_EQ(TypedImage<float>::cast(static_cast<MemImage*>(nullptr)), nullptr);
		const MemImage* constImage = image.get();
		EXPECT_NE(TypedImage<std::int16_t>::cast(constImage), nullptr);
	}

	TEST(MemImage, CreateCoversEveryPixelTypeAndRejectsBadLayouts)
	{
		for (PixelType t : {PixelType::Byte, PixelType::UByte, PixelType::Short, PixelType::UShort, PixelType::Int, PixelType::UInt,
				 PixelType::Float, PixelType::Double, PixelType::HFloat})
		{
			ImageDescriptor d(t, 3, 2, 2, 2);
			// A shift of 5 must survive in the descriptor without entering valueAt, which gives
			// the stored number: a fresh element still reads 0, and -3 reads back as -3 in signed
			// types.
			d.shift = 5;
			auto image = MemImage::create(d);
			ASSERT_TRUE(image) << pixelTypeName(t);
			EXPECT_EQ(image->descriptor(), d);
			EXPECT_EQ(image->valueAt(image->elementCount() - 1), 0.0);
			image->setValueAt(7, -3.0);
			// Unsigned types saturate a negative value to 0 rather than wrap.
			EXPECT_EQ(image->valueAt(7), isSignedPixelType(t) ? -3.0 : 0.0) << pixelTypeName(t);
			// The clone needs equal contents in memory of its own; sharing the buffer would let a
			// write to one image alter the other.
			auto copy = image->clone();
			EXPECT_EQ(copy->descriptor(), d);
			EXPECT_EQ(copy->valueAt(7), image->valueAt(7));
			EXPECT_NE(copy->rawData(), image->rawData());
		}
		// Integers beyond their range saturate, NaN stores 0 and in-range values truncate as a
		// plain conversion does.
		struct Case
		{
			PixelType type;
			double value;
			// What valueAt must give back; a double holds each of these integers exactly, so the
			// comparison needs no tolerance.
			double stored;
		};
		const double nan = std::numeric_limits<double>::quiet_NaN();
		// The last two cases tell truncation from rounding down: -0.5 becomes 0 and -2.7 becomes
		// -2, not -3. The others go past a limit, such as 70000 stored as 65535 in a UShort.
		for (const Case& c : {Case{PixelType::UShort, 70000, 65535}, Case{PixelType::Short, -1e9, -32768}, Case{PixelType::UByte, nan, 0},
				 Case{PixelType::Int, 1e300, std::numeric_limits<std::int32_t>::max()}, Case{PixelType::UInt, -0.5, 0}, Case{PixelType::Byte, -2.7, -2}})
		{
			auto image = MemImage::create(ImageDescriptor(c.type, 1, 1, 1));
			image->setValueAt(0, c.value);
			EXPECT_EQ(image->valueAt(0), c.stored) << pixelTypeName(c.type) << " " << c.value;
		}
		Log::Capture capture;
		EXPECT_EQ(MemImage::create(ImageDescriptor(PixelType::Float, 0, 2, 1)), nullptr);
		EXPECT_EQ(MemImage::create(ImageDescriptor(PixelType::Float, 2, 2, 1, -1)), nullptr);
		EXPECT_EQ(MemImage::create(ImageDescriptor(PixelType(42), 2, 2, 1)), nullptr);
		// A byte size beyond 64 bits (a corrupt header, say) is refused before any allocation.
		const int huge = std::numeric_limits<int>::max();
		EXPECT_EQ(MemImage::create(ImageDescriptor(PixelType::Double, huge, huge, huge, 4)), nullptr);
		// The constructor has no null to return, so it reports the same layout by exception. The
		// size is just under 2^98 bytes: three extents near 2^31, 4 channels and 8 bytes per
		// value.
		EXPECT_THROW(TypedImage<double>(huge, huge, huge, 4), std::bad_alloc);
		// Five requests were refused but four errors are expected in all, one for each null that
		// create returned.
		EXPECT_EQ(capture.entries("MemImage", Log::Error).size(), 4u);
		EXPECT_EQ(capture.count("Cannot create an image of 0x2x1, 1 channel(s), float, spacing 1 1 1: invalid pixel type or size."), 1u);
	}

	// A stack that cannot be made whole stops at its first frame that cannot be made and says so
	// once, however many threads make it and however many frames after it would fail too.
	TEST(MemImage, FramesOfAStackThatCannotBeMadeSayWhyOnce)
	{
		const ImageDescriptor frame(PixelType::Float, 512, 400, 1), bad(PixelType::Float, 0, 400, 1);
		const int previousThreads = omp_get_max_threads();
		for (const int threads : {1, 2, 3})
		{
			std::vector<ImageDescriptor> layouts(12, frame);
			// Two bad frames, so that with several threads the one at 9 may be reached while 5 is
			// being reported; still a single message may come out.
			layouts[5] = layouts[9] = bad;
			omp_set_num_threads(threads);
			Log::Capture capture;
			const auto frames = createFramesForOverwrite(layouts);
			// The result keeps one slot per layout even on failure, with null where no frame was
			// made. Slots after 5 are not checked, because the stack has already failed there.
			ASSERT_EQ(frames.size(), layouts.size());
			for (int k = 0; k < 5; ++k)
				EXPECT_TRUE(frames[size_t(k)]) << threads << " threads, frame " << k;
			EXPECT_FALSE(frames[5]);
			EXPECT_EQ(capture.entries("MemImage", Log::Error).size(), 1u) << threads << " threads";
			// A whole stack on the same threads: every frame made, nothing said.
			EXPECT_TRUE(std::ranges::all_of(createFramesForOverwrite(std::vector<ImageDescriptor>(12, frame)), [](const auto& f) { return bool(f); }));
			// The capture is still the one opened before the failed stack, so the count stays at 1
			// if the whole stack logged nothing.
			EXPECT_EQ(capture.entries("MemImage", Log::Error).size(), 1u);
		}
		// The OpenMP thread count is a setting of the calling thread that outlives this test, so
		// the earlier value is put back for the tests that follow.
		omp_set_num_threads(previousThreads);
	}

	TEST(MemImage, HalfImagesStoreSixteenBitPatterns)
	{
		auto image = MemImage::create(ImageDescriptor(PixelType::HFloat, 2, 1, 1));
		auto* typed = TypedImage<Half>::cast(image.get());
		ASSERT_TRUE(typed);
		image->setValueAt(1, 1.0);
		// In half precision 1.0 has the biased exponent 15 above ten zero mantissa bits: 15 * 1024
		// = 0x3C00.
		EXPECT_EQ(typed->data()[1].bits, 0x3C00);
		// 65504 is the largest finite half value, so it must pass through the conversion both ways
		// without loss.
		typed->at(0, 0) = 65504.0f;
		EXPECT_EQ(image->valueAt(0), 65504.0);
	}

	TEST(SharedImage, ClonesIndependentlyAndSignalsChanges)
	{
		SharedImage frame(TestSupport::makeImage<std::uint8_t>(3, 2));
		EXPECT_FALSE(frame.hasGl());
		EXPECT_TRUE(frame.isMemCurrent());
		Eigen::Matrix4d m = Eigen::Affine3d(Eigen::Translation3d(1, 2, 3)).matrix();
		int geometryChanges = 0, dataChanges = 0;
		frame.signalGeometryChanged.connect([&](const SharedImage* s) { geometryChanges += s == &frame; });
		frame.signalDataChanged.connect([&](const SharedImage* s) { dataChanges += s == &frame; });
		frame.setMatrixToWorld(m);
		// Setting an equal matrix again must not signal, which is why one change is counted after
		// two calls.
		frame.setMatrixToWorld(m);
		EXPECT_EQ(geometryChanges, 1);
		EXPECT_TRUE(frame.matrixFromWorld().isApprox(m.inverse()));
		EXPECT_TRUE(frame.descriptorWorld().matrixToWorld.isApprox(m));

		auto copy = frame.clone();
		TypedImage<std::uint8_t>::cast(frame.mem())->at(1, 1) = 99;
		// A write through the pixel pointer goes unnoticed by the frame; the writer has to call
		// setDirtyMem to announce it.
		frame.setDirtyMem();
		EXPECT_EQ(dataChanges, 1);
		// 11 is the ramp value at (1, 1) that the clone took over before the original was set to
		// 99.
		EXPECT_EQ(TypedImage<std::uint8_t>::cast(copy->mem())->at(1, 1), 11);
		EXPECT_TRUE(copy->matrixToWorld().isApprox(m));

		// The shared memory image outlives a replacement of the frame's contents.
		std::shared_ptr<MemImage> held = frame.sharedMem();
		frame.assign(TestSupport::makeImage<float>(5, 5));
		EXPECT_EQ(frame.descriptor().pixelType, PixelType::Float);
		EXPECT_EQ(frame.descriptor().width, 5);
		EXPECT_EQ(held->valueAt(held->index(1, 1, 0)), 99.0);

		// setDescriptor changes spacing and mapping but never the layout of the contents.
		ImageDescriptor wrong(PixelType::Double, 1, 1, 1);
		wrong.spacing = {2, 2, 2};
		wrong.scale = 4;
		frame.setDescriptor(wrong);
		EXPECT_EQ(frame.descriptor().pixelType, PixelType::Float);
		EXPECT_EQ(frame.mem()->descriptor().spacing, Eigen::Vector3d(2, 2, 2));
		EXPECT_EQ(frame.mem()->descriptor().scale, 4.0);
	}

	/// A stand-in GPU copy that holds a value for every element, to check the dirty-flag protocol.
	class FakeGpuCopy : public SharedImage::GpuCopy
	{
	public:
		// The counters belong to the test and must outlive the copy, which the frame owns. The
		// download counter may not be null, the upload counter may.
		FakeGpuCopy(bool works, int* downloads, int* uploads = nullptr)
			: m_works(works)
			, m_downloads(downloads)
			, m_uploads(uploads)
		{
		}
		// Counts the attempt even when it is set to fail. The 42 marks element 0 as coming from
		// the GPU side.
		bool download(MemImage& mem) override
		{
			++*m_downloads;
			if (m_works)
				mem.setValueAt(0, 42.0);
			return m_works;
		}
		bool upload(const MemImage&) override
		{
			if (m_uploads)
				++*m_uploads;
			return m_works;
		}

	private:
		bool m_works;
		int* m_downloads;
		int* m_uploads;
	};

	TEST(SharedImage, CopiesMoveOnlyWhenTheOtherSideIsNewer)
	{
		int downloads = 0, uploads = 0;
		SharedImage frame(TestSupport::makeImage<float>(2, 2));
		EXPECT_EQ(frame.glCurrent(), nullptr);
		frame.setGl(std::make_unique<FakeGpuCopy>(true, &downloads, &uploads));
		EXPECT_TRUE(frame.hasGl());
		EXPECT_FALSE(frame.isGlCurrent());
		// A newly attached copy counts as older than the memory image, so the first request
		// uploads; the second finds both sides current and leaves the count at 1.
		ASSERT_TRUE(frame.glCurrent());
		ASSERT_TRUE(frame.glCurrent());
		EXPECT_EQ(uploads, 1);
		EXPECT_TRUE(frame.isGlCurrent());
		ASSERT_TRUE(frame.mem());
		EXPECT_EQ(downloads, 0);
		// Marking the GPU side newer moves nothing yet. The next access through sharedMem
		// downloads once, and mem then finds the CPU side current.
		frame.setDirtyGl();
		EXPECT_FALSE(frame.isMemCurrent());
		EXPECT_EQ(frame.sharedMem()->valueAt(0), 42.0);
		EXPECT_EQ(frame.mem()->valueAt(0), 42.0);
		EXPECT_EQ(downloads, 1);
		frame.setDirtyMem();
		EXPECT_FALSE(frame.isGlCurrent());
		frame.glCurrent();
		EXPECT_EQ(uploads, 2);

		SharedImage broken(TestSupport::makeImage<float>(2, 2));
		broken.setGl(std::make_unique<FakeGpuCopy>(false, &downloads));
		// Without this mark the CPU copy would count as current and mem would return it without
		// trying the failing download.
		broken.setDirtyGl();
		Log::Capture capture;
		EXPECT_EQ(broken.mem(), nullptr); // a failed download is reported, not hidden behind stale pixels
		EXPECT_EQ(capture.count("Could not download the GPU copy of an image into its CPU copy."), 1u);
	}
}

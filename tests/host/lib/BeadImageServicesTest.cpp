// The image services the grid bead detection calls: circle Hough transform, binary morphology
// and connected-component labelling.
#include "host/core/LogCapture.h"
#include "host/lib/CircleHoughTransform.h"
#include "host/lib/ConnectedComponentsAlgorithm.h"
#include "host/lib/MorphologicalOperationsAlgorithm.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace
{
	using namespace Kestrion;

	// Each disc is (centre x, centre y, radius), and a pixel belongs to it when its distance from
	// the centre is at most the radius. A disc {20, 20, 4} thus covers x 16 to 24 on its middle
	// row, 9 pixels. The image is returned by unique_ptr so that a test can move it into a
	// SharedImageSet.
	template <class T>
	std::unique_ptr<TypedImage<T>> discImage(int size, const std::vector<Eigen::Vector3d>& discs, T inside, T outside)
	{
		auto image = std::make_unique<TypedImage<T>>(size, size);
		for (int y = 0; y < size; ++y)
			for (int x = 0; x < size; ++x)
			{
				image->at(x, y) = outside;
				for (const Eigen::Vector3d& d : discs)
					if ((Eigen::Vector2d(x, y) - d.head<2>()).norm() <= d.z())
						image->at(x, y) = inside;
			}
		return image;
	}

	TEST(CircleHoughTransform, FindsBrightAndDarkCirclesWithTheirRadii)
	{
		// The radii 4, 7 and 10 all lie inside the searched range of 3 to 12, and the discs are
		// far enough apart not to touch.
		const std::vector<Eigen::Vector3d> discs = {{20, 20, 4}, {60, 24, 7}, {30, 60, 10}};
		for (const bool bright : {true, false})
		{
			// The first pass draws discs of 50 on 0, the second discs of 0 on 50. The detector
			// keeps its default polarity setting, so both passes must find the same circles.
			auto image = discImage<float>(96, discs, bright ? 50.0f : 0.0f, bright ? 0.0f : 50.0f);
			// An all-zero region means the whole image here: the discs expected back are spread
			// over the full 96 pixels.
			CircleHoughTransform hough(*image, Eigen::Vector4i::Zero(), {3, 12});
			ASSERT_TRUE(hough.compute(0.2f));
			// Row-major order of the centres.
			const std::vector<Eigen::Vector3i> found = hough.detections(0.3f);
			// This has to be an ASSERT, because the loop below indexes found[0] to found[2].
			ASSERT_EQ(found.size(), 3u) << bright;
			const std::vector<Eigen::Vector3i> expected = {{60, 24, 7}, {20, 20, 4}, {30, 60, 10}};
			// Row-major order goes by y first, and the centres have y 20, 24 and 60, so (20, 20)
			// comes before (60, 24). The rows are at least 4 apart, so an error of one pixel per
			// centre cannot swap them.
			std::vector<Eigen::Vector3i> sorted = {expected[1], expected[0], expected[2]};
			// The largest absolute difference is taken over x, y and radius together, so each of
			// the three may be off by at most 1.
			for (size_t k = 0; k < 3; ++k)
				EXPECT_LE((found[k] - sorted[k]).cwiseAbs().maxCoeff(), 1) << bright << " " << k << ": " << found[k].transpose();
			// With false as the second argument the radius is not worked out and z comes back as
			// 0.
			EXPECT_EQ(hough.detections(0.3f, false)[0].z(), 0);
		}

		// One polarity only: dark circles give no bright-circle centres at their middles.
		auto dark = discImage<float>(96, discs, 0.0f, 50.0f);
		CircleHoughTransform brightOnly(*dark, Eigen::Vector4i::Zero(), {3, 12});
		brightOnly.bothPolarities = false;
		ASSERT_TRUE(brightOnly.compute(0.2f));
		// Only centres within 1.5 pixels of a disc's middle are ruled out. Detections elsewhere
		// are allowed, and an empty list passes too.
		for (const Eigen::Vector3i& c : brightOnly.detections(0.3f))
			for (const Eigen::Vector3d& d : discs)
				EXPECT_GT((c.head<2>().cast<double>() - d.head<2>()).norm(), 1.5);
	}

	TEST(CircleHoughTransform, RegionAndDegenerateInput)
	{
		auto image = discImage<float>(64, {{16, 16, 4}, {48, 48, 4}}, 10.0f, 0.0f);
		// The region takes in the disc at (16, 16) and leaves out the equal one at (48, 48), so
		// exactly one detection may remain.
		CircleHoughTransform left(*image, Eigen::Vector4i(0, 0, 32, 32), {2, 6});
		ASSERT_TRUE(left.compute(0.2f));
		const auto found = left.detections(0.5f);
		ASSERT_EQ(found.size(), 1u);
		EXPECT_LE((found[0] - Eigen::Vector3i(16, 16, 4)).cwiseAbs().maxCoeff(), 1);

		// The pixels stay as constructed, and the test relies on them all being equal. Without any
		// edge there is nothing to detect, which counts as success with an empty list and not as a
		// failure of compute().
		TypedImage<float> flat(32, 32);
		CircleHoughTransform none(flat, Eigen::Vector4i::Zero(), {2, 6});
		EXPECT_TRUE(none.compute(0.2f));
		EXPECT_TRUE(none.detections(0.1f).empty());
		// The radius range runs from 6 down to 2. Such a range makes compute() return false,
		// unlike the flat image above.
		CircleHoughTransform backwards(*image, Eigen::Vector4i::Zero(), {6, 2});
		EXPECT_FALSE(backwards.compute(0.2f));
	}

	/// Binary morphology by brute force: the Euclidean element of diameter d placed everywhere.
	std::vector<int> referenceMorphology(const std::vector<int>& in, int size, int operation, int d)
	{
		// A neighbour beyond the border reads as the given outside value. Dilation passes 0 and
		// erosion passes 1, the values that change neither a maximum nor a minimum, so the border
		// itself neither adds nor removes foreground.
		auto at = [&](const std::vector<int>& img, int x, int y, int outside) { return x < 0 || y < 0 || x >= size || y >= size ? outside : img[static_cast<size_t>(y * size + x)]; };
		auto apply = [&](const std::vector<int>& img, bool dilate) {
			std::vector<int> out(img.size());
			for (int y = 0; y < size; ++y)
				for (int x = 0; x < size; ++x)
				{
					int v = dilate ? 0 : 1;
					// The test 4 * (dx² + dy²) <= d² is distance <= d / 2 in whole numbers, which
					// avoids rounding for odd d. Diameter 2 gives a plus of 5 pixels, 3 gives the
					// full 3 x 3 square (4 * 2 = 8 <= 9), and 4 gives 13 pixels, since (2, 0) just
					// fits with 16 <= 16 and (2, 1) does not with 20.
					for (int dy = -d; dy <= d; ++dy)
						for (int dx = -d; dx <= d; ++dx)
							if (4 * (dx * dx + dy * dy) <= d * d)
								v = dilate ? std::max(v, at(img, x + dx, y + dy, 0)) : std::min(v, at(img, x + dx, y + dy, 1));
					out[static_cast<size_t>(y * size + x)] = v;
				}
			return out;
		};
		// The numbers must agree with those given to setOperation(): 0 dilates, 1 erodes, 2 erodes
		// then dilates (opening), 3 dilates then erodes (closing).
		switch (operation)
		{
			case 0: return apply(in, true);
			case 1: return apply(in, false);
			case 2: return apply(apply(in, false), true);
			default: return apply(apply(in, true), false);
		}
	}

	TEST(MorphologicalOperationsAlgorithm, AgreesWithBruteForceOnBothPixelTypes)
	{
		constexpr int size = 40;
		std::vector<int> in(size * size, 0);
		std::uint64_t state = 12345;
		for (int& v : in)
		{
			// A linear congruential generator that wraps modulo 2^64, which is well defined for
			// unsigned integers. The fixed start gives the same pattern on every run. The shift by
			// 33 uses the high bits, as the low bits of such a generator repeat after short
			// periods. About two thirds of the pixels become foreground.
			state = state * 6364136223846793005ULL + 1442695040888963407ULL;
			v = (state >> 33) % 3 != 0 ? 1 : 0;
		}
		for (int operation = 0; operation < 4; ++operation)
			for (int r : {2, 3, 4})
			{
				// Despite its name, r is passed as the diameter of the element.
				const std::vector<int> expected = referenceMorphology(in, size, operation, r);
				auto bytes = std::make_unique<TypedImage<std::uint8_t>>(size, size);
				auto floats = std::make_unique<TypedImage<float>>(size, size);
				// Foreground is stored as 7 in the bytes and as -2.5 in the floats, while the
				// results are compared with 0 and 1. So each non-zero value, even a negative one,
				// has to count as foreground, and the output has to be binary.
				for (int i = 0; i < size * size; ++i)
				{
					(*bytes)[i] = static_cast<std::uint8_t>(in[static_cast<size_t>(i)] * 7);
					(*floats)[i] = in[static_cast<size_t>(i)] ? -2.5f : 0.0f;
				}
				SharedImageSet byteSet(std::move(bytes));
				SharedImageSet floatSet(std::move(floats));
				MorphologicalOperationsAlgorithm inPlace(byteSet);
				inPlace.setOperation(operation);
				inPlace.setOperationSize(r);
				inPlace.setDistanceMode(MorphologicalOperationsAlgorithm::Euclidean);
				// In place, the result overwrites byteSet itself. That is why takeOutput() must be
				// empty and the result is read from byteSet further down.
				inPlace.setInPlace(true);
				inPlace.compute();
				ASSERT_EQ(inPlace.status(), Algorithm::Success);
				EXPECT_TRUE(inPlace.takeOutput().empty());

				// Neither the distance mode nor the in-place switch is set here, so this run also
				// pins the defaults: the Euclidean result, written to a new set.
				MorphologicalOperationsAlgorithm copy(floatSet);
				copy.setOperation(operation);
				copy.setOperationSize(r);
				copy.compute();
				ASSERT_EQ(copy.status(), Algorithm::Success);
				OwningDataList output = copy.takeOutput();
				auto result = output.extractFirst<SharedImageSet>();
				ASSERT_TRUE(result);
				// The casts also check that the pixel type is kept: float input gives float
				// output, and the bytes stay bytes.
				const auto* out = TypedImage<float>::cast(result->mem(0));
				const auto* byteOut = TypedImage<std::uint8_t>::cast(byteSet.mem(0));
				ASSERT_TRUE(out && byteOut);
				for (int i = 0; i < size * size; ++i)
				{
					ASSERT_EQ((*byteOut)[i], expected[static_cast<size_t>(i)]) << operation << " " << r << " " << i;
					ASSERT_EQ((*out)[i], static_cast<float>(expected[static_cast<size_t>(i)])) << operation << " " << r << " " << i;
				}
				// Not in place, the input stays.
				EXPECT_EQ((*TypedImage<float>::cast(floatSet.mem(0)))[0], in[0] ? -2.5f : 0.0f);
			}
	}

	TEST(MorphologicalOperationsAlgorithm, RefusesWhatItCannotWorkOn)
	{
		Log::Capture capture;
		// Signed 16-bit pixels are refused with Unusable, the same status that an operation number
		// outside 0 to 3 gets below.
		SharedImageSet shorts(std::make_unique<TypedImage<std::int16_t>>(8, 8));
		MorphologicalOperationsAlgorithm a(shorts);
		a.compute();
		EXPECT_EQ(a.status(), Algorithm::Unusable);
		SharedImageSet floats(std::make_unique<TypedImage<float>>(8, 8));
		MorphologicalOperationsAlgorithm b(floats);
		b.setOperation(7);
		b.compute();
		EXPECT_EQ(b.status(), Algorithm::Unusable);
	}

	TEST(ConnectedComponentsAlgorithm, LabelsComponentsInRowMajorOrder)
	{
		auto image = discImage<float>(32, {{24, 6, 3}, {6, 10, 3}, {16, 25, 4}}, 1.0f, 0.0f);
		image->at(0, 31) = 2.0f; // not the foreground value
		SharedImageSet set(std::move(image));
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		// A shift of 7 along x makes the matrix differ from the identity, so the later comparison
		// shows that the pose was carried over to the labels.
		m(0, 3) = 7.0;
		set.get(0)->setMatrixToWorld(m);
		ConnectedComponentsAlgorithm labelling(set);
		labelling.setForegroundValue(1.0f);
		labelling.setLabelsAsUInt16(true);
		labelling.setConnectivity(4);
		labelling.compute();
		ASSERT_EQ(labelling.status(), Algorithm::Success);
		OwningDataList output = labelling.takeOutput();
		auto labels = output.extractFirst<SharedImageSet>();
		ASSERT_TRUE(labels);
		const auto* l = TypedImage<unsigned short>::cast(labels->mem(0));
		ASSERT_TRUE(l);
		EXPECT_EQ(labels->get(0)->matrixToWorld(), m);
		// Numbers follow the first pixel met row by row. The discs begin in rows 3, 7 and 21, so
		// they get 1, 2 and 3, although the first lies to the right of the second.
		EXPECT_EQ(l->at(24, 6), 1);
		EXPECT_EQ(l->at(6, 10), 2);
		EXPECT_EQ(l->at(16, 25), 3);
		EXPECT_EQ(l->at(0, 31), 0);
		EXPECT_EQ(l->at(0, 0), 0);
	}

	TEST(ConnectedComponentsAlgorithm, MoreComponentsThanLabelsFail)
	{
		// Isolated pixels on every second row and column: 256 * 256 = 65536 components, one more
		// than 16-bit labels number.
		auto image = std::make_unique<TypedImage<std::uint8_t>>(512, 512);
		for (int y = 0; y < 512; y += 2)
			for (int x = 0; x < 512; x += 2)
				image->at(x, y) = 1;
		SharedImageSet set(std::move(image));
		// The capture must exist before compute() runs, or the message checked below would not be
		// collected.
		Log::Capture capture;
		ConnectedComponentsAlgorithm labelling(set);
		labelling.setConnectivity(4);
		labelling.compute();
		EXPECT_EQ(labelling.status(), Algorithm::Error);
		EXPECT_TRUE(labelling.takeOutput().empty());
		EXPECT_TRUE(capture.contains("more components than 16-bit labels"));

		// One fewer fits.
		set.mem(0)->setValueAt(set.mem(0)->index(510, 510, 0), 0.0);
		// The same object is run again after its failure, so compute() must not carry over the
		// earlier Error status. With false the labels are written as float.
		labelling.setLabelsAsUInt16(false);
		labelling.compute();
		ASSERT_EQ(labelling.status(), Algorithm::Success);
		OwningDataList output = labelling.takeOutput();
		auto labels = output.extractFirst<SharedImageSet>();
		const auto* l = TypedImage<float>::cast(labels->mem(0));
		ASSERT_TRUE(l);
		// The last pixel left in row-major order is number 255 * 256 + 255 = 65535, which a float
		// holds exactly.
		EXPECT_EQ(l->at(508, 510), 65535.0f);
	}
}

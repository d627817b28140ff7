// The GL cone-beam projector against closed-form chord lengths through a ball, against a CPU
// double-precision reference of its discretisation, as an adjoint pair, and in its fused updates
// and failure statuses.
#include "geometry/PointProjection.h"
#include "host/lib/Selection.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include "host/core/LogCapture.h"
#include "host/core/Properties.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/Limits.h"
#include "imagemath/Coordinates.h"
#include "imagemath/Masks.h"
#include "imagemath/PolyWrapper.h"
#include "imagemath/Scalar.h"
#include "operators/OutputUpdate.h"
#include "projectors/GlCBCTProjector.h"
#include "projectors/ProcessorBackprojection.h"
#include "projectors/ProcessorForwardProjection.h"
#include "tests/projectors/ProjectorFixtures.h"
#include "tests/support/GlContext.h"

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::CT::ProjectorTest;

namespace
{
	constexpr unsigned glMaxCombined = 0x8B4D, glMaxFragment = 0x8872;

	class GlCBCTProjectorTest : public Test::GlTest
	{
		ShaderRepository m_shaders;
	};

	const float* floats(SharedImageSet& set, int i) { return TestSupport::typed<float>(set, i).data(); }

	void zero(SharedImageSet& set, int i)
	{
		auto& img = TestSupport::typed<float>(set, i);
		std::fill(img.data(), img.data() + img.elementCount(), 0.0f);
		set.get(i)->setDirtyMem();
	}

	void fillAll(SharedImageSet& set, float value)
	{
		for (int i = 0; i < set.size(); ++i)
		{
			auto& img = TestSupport::typed<float>(set, i);
			std::fill(img.data(), img.data() + img.elementCount(), value);
			set.get(i)->setDirtyMem();
		}
	}

	/// A circular orbit of `frames` frames of 32^2 pixels of 2 mm.
	Orbit smallOrbit(int frames)
	{
		Orbit o;
		o.frames = frames;
		o.width = o.height = 32;
		o.pixel = 2.0;
		return o;
	}

	/// Chord of the ball along the ray of each pixel centre, from the frame geometry on the CPU.
	/// The rays through the centres of every third pixel of every third row of the frame, row by
	/// row: one call of the library, which works out the frame's matrices once for all of them.
	std::vector<Geometry::LineSegment> everyThirdRay(const SharedImageSet& set, int frame)
	{
		const auto& d = set.get(frame)->descriptor();
		std::vector<Eigen::Vector2d> points;
		for (int y = 0; y < d.height; y += 3)
			for (int x = 0; x < d.width; x += 3)
				points.emplace_back((x + 0.5) / d.width, (y + 0.5) / d.height);
		return Utils::backproject(set, frame, std::move(points), ImageMath::TextureCoordinates);
	}

	double chordOf(const Geometry::LineSegment& ray, const Eigen::Vector3d& centre, double radius)
	{
		const Eigen::Vector3d dir = ray.direction().normalized();
		const double dist = (centre - ray.start()).cross(dir).norm();
		return dist < radius ? 2 * std::sqrt(radius * radius - dist * dist) : 0.0;
	}

	struct BallResult
	{
		double worstRelative = 0; ///< over chords of at least half the diameter
		double worstRim = 0;      ///< mm, over chords from 2 mm to half the diameter
		int compared = 0;
	};

	/// Projects a partial-volume ball on a 64^3 grid of 1 mm voxels and compares every third pixel
	/// with its chord. Near the rim the chord's slope is unbounded and the grid's edge (partial
	/// volume plus the bilinear footprint, about 1 mm wide) lowers the projection by up to about
	/// 1.6 mm where the exact chord is 5 to 10 mm; there the difference is bounded in mm, elsewhere
	/// relative to the chord.
	BallResult projectBall(SharedImageSet& projections, const Eigen::Vector3d& centre, double radius)
	{
		auto volume = volumeSet(64, 1.0, ball(centre, radius, 1.0, 1.0));
		GlCBCTProjector projector(*volume, projections);
		EXPECT_EQ(projector.apply(*volume, projections), Status::Success);
		BallResult r;
		for (int i = 0; i < projections.size(); ++i)
		{
			const float* p = floats(projections, i);
			const auto& d = projections.get(i)->descriptor();
			const std::vector<Geometry::LineSegment> rays = everyThirdRay(projections, i);
			size_t ray = 0;
			for (int y = 0; y < d.height; y += 3)
				for (int x = 0; x < d.width; x += 3, ++ray)
				{
					const double chord = chordOf(rays.at(ray), centre, radius);
					const double error = std::abs(p[y * d.width + x] - chord);
					if (chord >= radius)
						r.worstRelative = std::max(r.worstRelative, error / chord);
					else if (chord >= 2.0)
						r.worstRim = std::max(r.worstRim, error);
					else if (chord == 0.0)
					{
						// Rays that pass more than two voxels outside the ball see nothing.
						EXPECT_TRUE(chordOf(rays.at(ray), centre, radius + 2.0) > 0.0 || p[y * d.width + x] == 0.0f);
					}
					r.compared += chord >= 2.0 ? 1 : 0;
				}
		}
		return r;
	}

	TEST_F(GlCBCTProjectorTest, BallChordsFlatAndCylindrical)
	{
		for (bool cylindrical : {false, true})
		{
			SCOPED_TRACE(cylindrical ? "cylindrical" : "flat");
			auto projections = projectionSet(Orbit{});
			if (cylindrical)
				makeCylindrical(*projections);
			const auto r = projectBall(*projections, Eigen::Vector3d::Zero(), 20.0);
			EXPECT_GT(r.compared, 1000);
			EXPECT_LT(r.worstRelative, 0.02);
			EXPECT_LT(r.worstRim, 2.0);
			// The central ray (pixel 63 is 0.5 pixel from the detector centre: chord 40 within 1e-4).
			for (int i = 0; i < projections->size(); i += 9)
				EXPECT_NEAR(floats(*projections, i)[63 * 128 + 63], 40.0, 0.4) << "frame " << i;
		}
	}

	TEST_F(GlCBCTProjectorTest, TiltedShiftedWobblingOrbitGivesPredictedEllipses)
	{
		Orbit o;
		o.frames = 12;
		o.motion = [](int i) {
			Eigen::Affine3d m = Eigen::Translation3d(4.0 * std::sin(i), -3.0, 2.0 * std::cos(0.7 * i)) *
			                    Eigen::AngleAxisd(0.35, Eigen::Vector3d::UnitX()) * Eigen::AngleAxisd(0.05 * std::sin(1.3 * i), Eigen::Vector3d::UnitY());
			return Eigen::Matrix4d(m.matrix());
		};
		auto projections = projectionSet(o);
		const auto r = projectBall(*projections, Eigen::Vector3d(6, -4, 5), 20.0);
		// Rays cross the tilted grid obliquely, which widens the in-plane footprint a little; a
		// misplaced ellipse (one detector pixel) would cost several mm at the rim.
		EXPECT_GT(r.compared, 300);
		EXPECT_LT(r.worstRelative, 0.03);
		EXPECT_LT(r.worstRim, 2.5);
	}

	struct ReferenceCase
	{
		bool cylindrical;
		bool offsets;
		bool nearest = false;
		/// A circular orbit about z, whose detector columns are parallel to z: the forward pass
		/// follows the rays of a column together. Otherwise the orbit wobbles and each ray is
		/// followed on its own.
		bool circular = false;
	};

	TEST_F(GlCBCTProjectorTest, MatchesCpuReferenceForwardAndBack)
	{
		for (const auto& c : {ReferenceCase{false, false}, ReferenceCase{true, false}, ReferenceCase{true, true}, ReferenceCase{false, false, true},
		                      ReferenceCase{false, false, false, true}, ReferenceCase{true, false, true, true}})
		{
			SCOPED_TRACE(std::string(c.cylindrical ? "cylindrical" : "flat") + (c.offsets ? " with offsets and radii" : "") + (c.nearest ? ", nearest" : "") +
			             (c.circular ? ", circular" : ""));
			Orbit o;
			o.frames = 5;
			o.width = 64;
			o.height = 48;
			o.pixel = 2.0;
			if (!c.circular)
				o.motion = [](int i) { return Eigen::Matrix4d(Eigen::Affine3d(Eigen::AngleAxisd(0.2 * i, Eigen::Vector3d::UnitX())).matrix()); };
			auto projections = projectionSet(o);
			if (c.cylindrical)
				makeCylindrical(*projections);
			if (c.offsets)
			{
				auto& props = DetectorPropertiesDataComponent::getOrCreate(*projections);
				props.p_curvedOffsets.setValue(std::vector<Eigen::Vector2d>{{3.0, 0.0}, {-5.0, 0.0}});
				props.p_radius.setValue(std::optional<std::vector<float>>(std::vector<float>{700, 800, 900, 1200, 1500}));
			}
			auto volume = volumeSet(32, 1.5, smoothField(7, 48.0));
			GlCBCTProjector projector(*volume, *projections);
			projector.p_interpolateInputApply.setValue(!c.nearest);
			projector.p_interpolateInputAdjoint.setValue(!c.nearest);
			std::vector<double> expected;
			for (int i = 0; i < o.frames; ++i)
			{
				Reference ref(*projections, i, *volume->get(0));
				ref.nearest = c.nearest;
				for (int y = 0; y < o.height; ++y)
					for (int x = 0; x < o.width; ++x)
						expected.push_back(ref.forward(floats(*volume, 0), x, y));
			}
			// The volume regrouped whole, in slabs of one slice, and in four slabs of seven slices and
			// one of four (the regrouped copy's 34 x 34 columns hold three texels of 16 bytes each for
			// seven slices).
			double diff = 0, norm = 0;
			for (const std::int64_t limit : {std::numeric_limits<std::int64_t>::max(), std::int64_t(0), std::int64_t(3 * 34 * 34 * 16)})
			{
				projector.setSlabbedColumnsFrom(limit);
				ASSERT_EQ(projector.apply(*volume, *projections), Status::Success);
				diff = norm = 0;
				for (int i = 0; i < o.frames; ++i)
				{
					const float* gl = floats(*projections, i);
					for (int k = 0; k < o.width * o.height; ++k)
					{
						const double r = expected[size_t(i * o.width * o.height + k)];
						diff += std::pow(gl[k] - r, 2);
						norm += r * r;
					}
				}
				// Nearest sampling is discontinuous: a sample within float rounding of a texel boundary
				// may pick the other texel on the GPU.
				EXPECT_LT(std::sqrt(diff / norm), c.nearest ? 1e-3 : 1e-4) << "forward, slabs below " << limit << " bytes";
			}

			fillSmooth(*projections, 3);
			auto back = projector.createDomainSis();
			std::vector<Reference> refs;
			for (int i = 0; i < o.frames; ++i)
			{
				refs.emplace_back(*projections, i, *volume->get(0));
				refs.back().nearest = c.nearest;
			}
			// Both backprojections below sample the frames at the same places.
			std::vector<Reference::Footprint> footprints(size_t(32 * 32 * 32) * o.frames);
			for (int z = 0; z < 32; ++z)
				for (int y = 0; y < 32; ++y)
					for (int x = 0; x < 32; ++x)
						for (int i = 0; i < o.frames; ++i)
							footprints[size_t((z * 32 + y) * 32 + x) * o.frames + i] = refs[size_t(i)].footprint(x, y, z);
			auto reference = [&](const float* frame, int i, int x, int y, int z) {
				return refs[size_t(i)].backward(frame, footprints[size_t((z * 32 + y) * 32 + x) * o.frames + i]);
			};
			// The frames regrouped whole, and in bands of rows for slabs of slices (two and four here
			// on the flat detector, whose rows the slabs bound); the bands once more after the
			// projector gave back what it kept of the last call, which it then makes anew.
			for (const int run : {0, 1, 2})
			{
				const bool banded = run > 0;
				if (run == 2)
					projector.releaseBackprojectionStorage();
				projector.setBandedBlocksFrom(banded ? 0 : std::numeric_limits<std::int64_t>::max());
				ASSERT_EQ(projector.applyAdjoint(*projections, *back), Status::Success);
				diff = norm = 0;
				const float* gl = floats(*back, 0);
				for (int z = 0; z < 32; ++z)
					for (int y = 0; y < 32; ++y)
						for (int x = 0; x < 32; ++x)
						{
							double r = 0;
							for (int i = 0; i < o.frames; ++i)
								r += reference(floats(*projections, i), i, x, y, z);
							diff += std::pow(gl[(z * 32 + y) * 32 + x] - r, 2);
							norm += r * r;
						}
				EXPECT_LT(std::sqrt(diff / norm), c.nearest ? 1e-3 : 1e-4) << (banded ? "backward, banded" : "backward") << (run == 2 ? ", released before" : "");
			}

			// A constant input (double or float) is weighed in place of the frames, without reading any.
			const std::vector<float> constant(size_t(o.width) * o.height, 2.5f);
			for (const bool single : {false, true})
			{
				SCOPED_TRACE(single ? "float constant" : "double constant");
				ASSERT_EQ(single ? projector.applyAdjoint(ImageMath::Scalar<float>(2.5f), *projections, *back)
				                 : projector.applyAdjoint(ImageMath::Scalar<double>(2.5), *projections, *back),
				          Status::Success);
				const float* weighed = floats(*back, 0);
				diff = norm = 0;
				for (int z = 0; z < 32; ++z)
					for (int y = 0; y < 32; ++y)
						for (int x = 0; x < 32; ++x)
						{
							double r = 0;
							for (int i = 0; i < o.frames; ++i)
								r += reference(constant.data(), i, x, y, z);
							diff += std::pow(weighed[(z * 32 + y) * 32 + x] - r, 2);
							norm += r * r;
						}
				EXPECT_LT(std::sqrt(diff / norm), c.nearest ? 1e-3 : 1e-4) << "constant";
			}
		}
	}

	/// |<Ax, y> - <x, A^T y>| / |<Ax, y>| over the frames selected in the projection set.
	double adjointMismatch(SharedImageSet& projections, const GlCBCTProjector& projector, SharedImageSet& volume)
	{
		auto y = projections.clone();
		fillSmooth(*y, 11);
		const auto selected = projections.selection().indices(projections.size(), 2);
		for (int i = 0; i < y->size(); ++i)
			if (std::find(selected.begin(), selected.end(), i) == selected.end())
				zero(*y, i);
		auto ax = projections.clone();
		for (int i = 0; i < ax->size(); ++i)
			zero(*ax, i);
		EXPECT_EQ(projector.apply(volume, *ax), Status::Success);
		auto aty = projector.createDomainSis();
		EXPECT_EQ(projector.applyAdjoint(*y, *aty), Status::Success);
		const double left = dot(*ax, *y), right = dot(volume, *aty);
		return std::abs(left - right) / std::abs(left);
	}

	// The backprojection weighs with the continuous ray density, not with the forward pass's
	// discrete plane samples, so the pair is adjoint only up to that sampling. For smooth x and y
	// (features several voxels and pixels wide) the difference is a few 1e-4 here; 2e-3 leaves
	// room for other sizes, while a wrong weight (cosine, distance power, pixel area, a forgotten
	// pass or frame) costs several per cent.
	TEST_F(GlCBCTProjectorTest, AdjointPairWithSelectionsAndPassBudgets)
	{
		Orbit o;
		o.width = o.height = 64;
		o.pixel = 2.0;
		auto volume = volumeSet(32, 1.5, smoothField(5, 48.0));
		struct Case
		{
			const char* name;
			int frames;
			std::vector<int> selection;
			std::optional<int> combined, fragment;
			int passes;
		};
		const Case cases[] = {
		    {"all frames, driver limits", 36, {}, {}, {}, 0},
		    {"selection {2, 5}", 36, {2, 5}, {}, {}, 1},
		    {"100 frames, limits 32/16", 100, {}, 32, 16, 8},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.name);
			o.frames = c.frames;
			auto projections = projectionSet(o);
			if (!c.selection.empty())
				projections->setSelection(Selection(c.selection));
			GL::overrideInt(glMaxCombined, c.combined);
			GL::overrideInt(glMaxFragment, c.fragment);
			GlCBCTProjector projector(*volume, *projections);
			EXPECT_LT(adjointMismatch(*projections, projector, *volume), 2e-3);
			const int n = static_cast<int>(projections->selection().indices(c.frames, 2).size());
			const int expected = c.passes ? c.passes : (n + GlCBCTProjector::framesPerPass(n) - 1) / GlCBCTProjector::framesPerPass(n);
			EXPECT_EQ(projector.lastBackprojectionPasses(), expected);
			if (c.combined)
			{
				EXPECT_EQ(GlCBCTProjector::framesPerPass(c.frames), 14);
			}
			GL::overrideInt(glMaxCombined, std::nullopt);
			GL::overrideInt(glMaxFragment, std::nullopt);
		}
	}

	// The wait rule of long backprojections, pass by pass: after the first pass of a volume image,
	// then whenever the passes queued since the last wait, times the first pass's time, exceed
	// the limit.
	TEST(GlCBCTProjectorWaits, WaitsFollowTheFirstPassTimeAndTheLimit)
	{
		const struct
		{
			double limit, passTime;
			int passes;
			std::vector<int> waits;
		} cases[] = {
		    {50, 20, 14, {1, 5, 9, 13}}, // 3 * 20 > 50, 2 * 20 is not
		    {50, 60, 6, {1, 3, 5}},
		    {0, 20, 5, {1, 3, 5}},
		    {1e9, 20, 6, {1}},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", pass " << c.passTime);
			GlCBCTProjector::WaitRule rule(c.limit);
			std::vector<int> waits;
			for (int pass = 1; pass <= c.passes; ++pass)
				if (rule.waitAfterPass())
				{
					waits.push_back(pass);
					if (pass == 1)
						rule.setPassTime(c.passTime);
				}
			EXPECT_EQ(waits, c.waits);
		}
	}

	// The projector waits as the rule says when backprojectionMaxTimeToGlFinish is set, once per
	// volume image at least, and not at all when it is not; the result is the same.
	TEST_F(GlCBCTProjectorTest, BackprojectionWaitsOnlyWhenALimitIsSet)
	{
		Orbit o;
		o.frames = 100;
		o.width = o.height = 16;
		o.pixel = 4.0;
		auto projections = projectionSet(o);
		fillSmooth(*projections, 5);
		auto volume = volumeSet(16, 2.0, [](const Eigen::Vector3d&) { return 0.0; }, 2);
		// 14 frames a pass: 8 passes per volume image.
		GL::overrideInt(glMaxCombined, 32);
		GL::overrideInt(glMaxFragment, 16);
		const struct
		{
			std::optional<double> limit;
			int waits;
		} cases[] = {{std::nullopt, 0}, {1e9, 2}, {0.0, 8}};
		std::vector<float> first;
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : std::string("no limit"));
			GlCBCTProjector projector(*volume, *projections);
			// The waits are for the driver's passes, which a software driver's processor form has not.
			projector.setBackprojectionOnProcessor(false);
			projector.p_backprojectionMaxTimeToGlFinish.setValue(c.limit);
			auto back = volume->clone();
			ASSERT_EQ(projector.applyAdjoint(*projections, *back), Status::Success);
			EXPECT_EQ(projector.lastBackprojectionPasses(), 16);
			EXPECT_EQ(projector.lastBackprojectionWaits(), c.waits);
			const std::vector<float> v = Kestrion::Test::values(*back, 1);
			if (first.empty())
				first = v;
			EXPECT_TRUE(v == first);
		}
		GL::overrideInt(glMaxCombined, std::nullopt);
		GL::overrideInt(glMaxFragment, std::nullopt);
	}

	// A cancellation is seen after the pass during which it came, in both directions: the
	// projection ends there with Cancelled instead of running its remaining passes.
	TEST_F(GlCBCTProjectorTest, CancellationEndsAProjectionAfterThePassItCameIn)
	{
		Orbit o;
		o.frames = 100;
		o.width = o.height = 32;
		o.pixel = 2.0;
		auto volume = volumeSet(16, 1.5, smoothField(5, 24.0));
		auto projections = projectionSet(o);
		GL::overrideInt(glMaxCombined, 32);
		GL::overrideInt(glMaxFragment, 16);
		GlCBCTProjector projector(*volume, *projections);
		int asked = 0;
		// A software driver's backprojection on the processor asks after each slab of slices.
		projector.setCancellation([&] { return ++asked == 1; });
		EXPECT_EQ(projector.applyAdjoint(*projections, *volume), Status::Cancelled);
		EXPECT_EQ(asked, 1);
		// Its forward projection asks after each group of frames, here one of all of them.
		asked = 0;
		EXPECT_EQ(projector.apply(*volume, *projections), Status::Cancelled);
		EXPECT_EQ(asked, 1);
		projector.setBackprojectionOnProcessor(false);
		projector.setForwardProjectionOnProcessor(false);
		asked = 0;
		projector.setCancellation([&] { return ++asked == 2; });
		EXPECT_EQ(projector.applyAdjoint(*projections, *volume), Status::Cancelled);
		EXPECT_EQ(projector.lastBackprojectionPasses(), 2);
		asked = 0;
		EXPECT_EQ(projector.apply(*volume, *projections), Status::Cancelled);
		EXPECT_EQ(asked, 2);
		// Without a question asked every pass runs.
		projector.setCancellation({});
		EXPECT_EQ(projector.applyAdjoint(*projections, *volume), Status::Success);
		EXPECT_EQ(projector.lastBackprojectionPasses(), 8);
		GL::overrideInt(glMaxCombined, std::nullopt);
		GL::overrideInt(glMaxFragment, std::nullopt);
	}

	TEST_F(GlCBCTProjectorTest, LocalisedBackprojectionEqualsFullOne)
	{
		Orbit o;
		o.frames = 40;
		o.width = o.height = 32;
		o.pixel = 2.0;
		o.sdd = 700;
		auto projections = projectionSet(o);
		fillSmooth(*projections, 4);
		// A long, thin volume: the outer slices lie outside every frame's cone.
		ImageDescriptor d(PixelType::Float, 16, 16, 64);
		d.spacing = Eigen::Vector3d(2, 2, 2);
		auto volume = TestSupport::makeSet(1, d, 0.0, [](int, int, int, int) { return 7.0; });
		GL::overrideInt(glMaxCombined, 32);
		GL::overrideInt(glMaxFragment, 16);
		GlCBCTProjector projector(*volume, *projections);
		auto full = volume->clone();
		ASSERT_EQ(projector.applyAdjoint(*projections, *full), Status::Success);
		projector.p_localizeBackprojection.setValue(true);
		auto local = volume->clone();
		ASSERT_EQ(projector.applyAdjoint(*projections, *local), Status::Success);
		GL::overrideInt(glMaxCombined, std::nullopt);
		GL::overrideInt(glMaxFragment, std::nullopt);
		const float* a = floats(*full, 0);
		const float* b = floats(*local, 0);
		float outer = 0;
		for (int k = 0; k < 16 * 16 * 64; ++k)
		{
			ASSERT_NEAR(a[k], b[k], 1e-4f * std::abs(a[k]) + 1e-6f) << k;
			outer = k < 16 * 16 ? std::max(outer, std::abs(b[k])) : outer;
		}
		// Slices no ray reaches hold zero, not the volume's previous 7.
		EXPECT_EQ(outer, 0.0f);
	}

	TEST_F(GlCBCTProjectorTest, FusedUpdatesAndSums)
	{
		Orbit o;
		o.frames = 6;
		o.width = o.height = 48;
		o.pixel = 2.0;
		auto volumes = volumeSet(32, 1.5, smoothField(9, 48.0), 2);
		auto projections = projectionSet(o);
		GlCBCTProjector projector(*volumes, *projections);

		volumes->setSelection(Selection(std::vector<int>{0}));
		auto a0 = projections->clone();
		ASSERT_EQ(projector.apply(*volumes, *a0), Status::Success);
		volumes->setSelection(Selection(std::vector<int>{1}));
		auto a1 = projections->clone();
		ASSERT_EQ(projector.apply(*volumes, *a1), Status::Success);

		// out - A x, the output read in the same operation.
		fillSmooth(*projections, 21);
		auto out0 = projections->clone();
		ImageMath::SetLeaf out(projections.get());
		const auto update = ImageMath::makePoly(out - ImageMath::Variable(1));
		ASSERT_EQ(projector.apply(*volumes, *projections, update.get()), Status::Success);
		for (int i = 0; i < o.frames; ++i)
			for (int k = 0; k < 48 * 48; ++k)
				ASSERT_NEAR(floats(*projections, i)[k], floats(*out0, i)[k] - floats(*a1, i)[k], 1e-5) << i;

		// Two selected volume images: the sum of their projections.
		volumes->setSelection(Selection(std::vector<int>{0, 1}));
		auto sum = projections->clone();
		ASSERT_EQ(projector.apply(*volumes, *sum), Status::Success);
		for (int i = 0; i < o.frames; ++i)
			for (int k = 0; k < 48 * 48; ++k)
				ASSERT_NEAR(floats(*sum, i)[k], floats(*a0, i)[k] + floats(*a1, i)[k], 1e-4 * (1 + std::abs(floats(*sum, i)[k]))) << i;

		// An unsigned 16-bit output holds the projection within one step.
		auto shorts = projectionSet(o, PixelType::UShort);
		ASSERT_EQ(projector.apply(*volumes, *shorts), Status::Success);
		for (int i = 0; i < o.frames; ++i)
			for (int k = 0; k < 48 * 48; ++k)
				ASSERT_LE(std::abs(TestSupport::typed<std::uint16_t>(*shorts, i).data()[k] - floats(*sum, i)[k]), 1.0f) << i;
	}

	// Backprojection updates of the output: those that add a multiple of the result to the output
	// itself, or the result divided voxel by voxel by another volume (zero where that is zero), are
	// made by the passes in place, any other through a scratch volume; both give out0 + s A^T y
	// (over d). With an output mask the result is masked before it is added: the output keeps
	// its values outside the mask.
	TEST_F(GlCBCTProjectorTest, AdjointUpdatesAddTheResultToTheOutput)
	{
		Orbit o;
		o.frames = 8;
		o.width = o.height = 48;
		o.pixel = 2.0;
		auto projections = projectionSet(o);
		fillSmooth(*projections, 13);
		constexpr int n = 32;
		auto volumes = volumeSet(n, 1.5, smoothField(9, 48.0));
		GlCBCTProjector projector(*volumes, *projections);
		auto plain = volumes->clone();
		ASSERT_EQ(projector.applyAdjoint(*projections, *plain), Status::Success);
		const size_t voxels = size_t(n) * n * n;
		const std::vector<float> aty(floats(*plain, 0), floats(*plain, 0) + voxels);
		const std::vector<float> out0(floats(*volumes, 0), floats(*volumes, 0) + voxels);
		const auto inMask = [](size_t k) { return int(k % n) < 20; };
		// A divisor with zeros on every seventh voxel.
		auto divisor = volumes->clone();
		float* d = TestSupport::typed<float>(*divisor, 0).data();
		for (size_t k = 0; k < voxels; ++k)
			d[k] = k % 7 == 0 ? 0.0f : 0.5f + float(k % 5);
		divisor->get(0)->setDirtyMem();
		const std::vector<float> ones(voxels, 1.0f);
		const std::vector<float> divisors(d, d + voxels);

		ImageMath::SetLeaf leaf(volumes.get());
		const ImageMath::ConstSetLeaf constLeaf(volumes.get()), divisorLeaf(divisor.get());
		double step = 0.75;
		struct Case
		{
			const char* name;
			std::unique_ptr<ImageMath::ExprBase> update;
			double factor;
			bool masked;
			const std::vector<float>& over;
		};
		Case cases[] = {
		    {"out + 0.5 x", ImageMath::makePoly(leaf + 0.5 * ImageMath::Variable(1)), 0.5, false, ones},
		    {"out + x", ImageMath::makePoly(leaf + ImageMath::Variable(1)), 1.0, false, ones},
		    {"out - x", ImageMath::makePoly(leaf - ImageMath::Variable(1)), -1.0, false, ones},
		    {"out + 0.5 x, output mask", ImageMath::makePoly(leaf + 0.5 * ImageMath::Variable(1)), 0.5, true, ones},
		    {"out - s x / d", ImageMath::makePoly(constLeaf - ImageMath::Scalar<double&>(step) * ImageMath::Variable(1).divideIfNotZero(divisorLeaf)), -0.75,
		     false, divisors},
		    {"out - s x / d, output mask",
		     ImageMath::makePoly(constLeaf - ImageMath::Scalar<double&>(step) * ImageMath::Variable(1).divideIfNotZero(divisorLeaf)), -0.75, true, divisors},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			std::copy(out0.begin(), out0.end(), TestSupport::typed<float>(*volumes, 0).data());
			volumes->get(0)->setDirtyMem();
			volumes->setMask(0, c.masked ? ImageMath::makeOperandMask<float>(
			                                   (ImageMath::makeCoordinates(*volumes->get(0), ImageMath::PixelCoordinates).x() < 19.5).cast<int>())
			                             : nullptr);
			ASSERT_EQ(projector.applyAdjoint(*projections, *volumes, c.update.get()), Status::Success);
			const float* got = floats(*volumes, 0);
			for (size_t k = 0; k < voxels; ++k)
			{
				const double quotient = c.over[k] != 0.0f ? aty[k] / c.over[k] : 0.0;
				const double expected = out0[k] + (!c.masked || inMask(k) ? c.factor * quotient : 0.0);
				ASSERT_NEAR(got[k], expected, 1e-5 * (1.0 + std::abs(expected))) << k;
			}
		}
		volumes->setMask(0, nullptr);
	}

	// The constant's sums added in the data's passes: the data as applyAdjoint gives it, and on the
	// sums, which hold 0.25 before, 0.25 plus the backprojection of the constant 1 over the selected
	// frames (the CPU reference and the projector's own constant pass); the volume image left out
	// of the selection keeps its values in both sets. An input mask takes the separate passes.
	TEST_F(GlCBCTProjectorTest, ConstantSumsInTheDataPassesEqualTheConstantBackprojection)
	{
		struct Case
		{
			const char* name;
			bool cylindrical, nearest, masked;
			std::vector<int> frames;
		} const cases[] = {
		    {"flat", false, false, false, {}},
		    {"flat, frames {1, 3, 4}", false, false, false, {1, 3, 4}},
		    {"cylindrical", true, false, false, {}},
		    {"cylindrical, nearest, frames {0, 5}", true, true, false, {0, 5}},
		    {"flat, input mask", false, false, true, {2, 3}},
		};
		constexpr int n = 20;
		constexpr size_t voxels = size_t(n) * n * n;
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.name);
			Orbit o;
			o.frames = 6;
			o.width = 40;
			o.height = 32;
			o.pixel = 2.0;
			auto projections = projectionSet(o);
			if (c.cylindrical)
				makeCylindrical(*projections);
			fillSmooth(*projections, 5);
			projections->setSelection(Selection(c.frames));
			if (c.masked)
				for (int i = 0; i < o.frames; ++i)
					projections->setMask(i, ImageMath::makeOperandMask<float>(
					                            (ImageMath::makeCoordinates(*projections->get(0), ImageMath::PixelCoordinates).y() > 9.5).cast<int>()));
			auto volumes = volumeSet(n, 2.0, [](const Eigen::Vector3d&) { return 7.0; }, 2);
			volumes->setSelection(Selection(std::vector<int>{1}));
			GlCBCTProjector projector(*volumes, *projections);
			projector.p_interpolateInputAdjoint.setValue(!c.nearest);

			auto data = volumes->clone();
			ASSERT_EQ(projector.applyAdjoint(*projections, *data), Status::Success);
			auto ones = volumes->clone();
			ASSERT_EQ(projector.applyAdjoint(ImageMath::Scalar<double>(1.0), *projections, *ones), Status::Success);

			auto fusedData = volumes->clone();
			auto sums = volumes->clone();
			fillAll(*sums, 0.25f);
			ASSERT_EQ(projector.applyAdjointAndConstant(ImageMath::ConstSetLeaf(*projections), *projections, *fusedData, *sums), Status::Success);

			const auto selected = projections->selection().indices(o.frames, 2);
			const std::vector<float> constant(size_t(o.width) * o.height, 1.0f);
			std::vector<Reference> refs;
			for (int i : selected)
			{
				refs.emplace_back(*projections, i, *volumes->get(1));
				refs.back().nearest = c.nearest;
			}
			double diff = 0, norm = 0, largest = 0;
			for (size_t k = 0; k < voxels; ++k)
				largest = std::max(largest, double(floats(*ones, 1)[k]));
			ASSERT_GT(largest, 0.0);
			for (int z = 0; z < n; ++z)
				for (int y = 0; y < n; ++y)
					for (int x = 0; x < n; ++x)
					{
						const size_t k = size_t((z * n + y) * n + x);
						ASSERT_NEAR(floats(*fusedData, 1)[k], floats(*data, 1)[k], 1e-6 * std::abs(floats(*data, 1)[k]) + 1e-7) << k;
						const float sum = floats(*sums, 1)[k] - 0.25f;
						// The constant's backprojection is summed on the processor under a software
						// driver: each lies within 2e-6 of the largest sum of the double reference.
						ASSERT_NEAR(sum, floats(*ones, 1)[k], 5e-6 * largest) << k;
						if (c.masked)
							continue;
						double r = 0;
						for (const auto& ref : refs)
							r += ref.backward(constant.data(), ref.footprint(x, y, z));
						diff += (sum - r) * (sum - r);
						norm += r * r;
					}
			if (!c.masked)
			{
				EXPECT_LT(std::sqrt(diff / norm), c.nearest ? 1e-3 : 1e-4);
			}
			for (size_t k = 0; k < voxels; ++k)
			{
				ASSERT_EQ(floats(*fusedData, 0)[k], 7.0f) << k;
				ASSERT_EQ(floats(*sums, 0)[k], 0.25f) << k;
			}
		}
	}

	// Under a software driver the backprojection is summed on the processor: it and the driver's
	// own passes against the double-precision reference, for a plain number into a fresh volume and
	// for frames added onto a volume with a factor, with the constant's sums beside them. Volumes
	// that reach past the frames' cone, rows that cross a frame's source plane (the moved and turned
	// volume), several passes with localisation, an output mask, a frame selection.
	TEST_F(GlCBCTProjectorTest, BackprojectionOnTheProcessorEqualsThePasses)
	{
		struct Case
		{
			const char* name;
			bool nearest, tilted, moved, masked, localised;
			int n;
			std::vector<int> frames;
		} const cases[] = {
		    {"flat circular orbit", false, false, false, false, false, 24, {}},
		    {"nearest, tilted orbit", true, true, false, false, false, 24, {}},
		    {"volume moved and turned, beyond the cone", false, false, true, false, false, 40, {}},
		    {"output mask, frames {0, 2, 7}", false, false, false, true, false, 24, {0, 2, 7}},
		    {"localised, passes of 14 frames, slabs of 4 slices", false, true, false, false, true, 24, {}},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.name);
			Orbit o;
			o.frames = 40;
			o.width = 36;
			o.height = 28;
			o.pixel = 2.0;
			// The moved volume holds some frames' sources: its rows cross their source planes.
			o.sid = c.moved ? 45 : 300;
			o.sdd = 2 * o.sid;
			if (c.tilted)
				o.motion = [](int i) { return Eigen::Matrix4d(Eigen::Affine3d(Eigen::AngleAxisd(0.05 * i, Eigen::Vector3d::UnitX())).matrix()); };
			auto projections = projectionSet(o);
			fillSmooth(*projections, 11);
			projections->setSelection(Selection(c.frames));
			auto volumes = volumeSet(c.n, 1.5, [](const Eigen::Vector3d&) { return 3.0; }, 2);
			if (c.moved)
			{
				Eigen::Affine3d m(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()));
				m.translation() = Eigen::Vector3d(20, -35, 12);
				volumes->get(1)->setMatrixToWorld(m.matrix() * volumes->get(1)->matrixToWorld());
			}
			if (c.masked)
				volumes->setMask(1, ImageMath::makeOperandMask<float>((ImageMath::makeCoordinates(*volumes->get(1), ImageMath::PixelCoordinates).x() < 9.5).cast<int>()));
			if (c.localised)
			{
				GL::overrideInt(glMaxCombined, 32);
				GL::overrideInt(glMaxFragment, 16);
			}
			GlCBCTProjector projector(*volumes, *projections);
			projector.p_interpolateInputAdjoint.setValue(!c.nearest);
			projector.p_localizeBackprojection.setValue(c.localised);
			// Slabs of four slices, each with its own bands of rows, read in several batches.
			if (c.localised)
				projector.setProcessorSlabBytes(4 * 24 * 24 * 4);
			// [path][0]: 2.5 backprojected; [path][1]: 3 + 0.5 times the frames' backprojection;
			// [path][2]: 0.25 + the constant's sums beside the latter. Path 0 the processor's (with
			// 512-bit permutations where the processor has them), 1 its plain vectorised loop, 2 the
			// passes'.
			std::unique_ptr<SharedImageSet> got[3][3];
			for (int path = 0; path < 3; ++path)
			{
				projector.setBackprojectionOnProcessor(path < 2);
				detail::setPermutedBackprojectionRows(path == 0);
				got[path][0] = volumes->clone();
				ASSERT_EQ(projector.applyAdjoint(ImageMath::Scalar<double>(2.5), *projections, *got[path][0]), Status::Success);
				got[path][1] = volumes->clone();
				got[path][2] = volumes->clone();
				fillAll(*got[path][2], 0.25f);
				const auto update = ImageMath::makePoly(ImageMath::SetLeaf(*got[path][1]) + 0.5 * ImageMath::Variable(1));
				if (c.masked)
				{
					// A masked output takes no fused update: only the frames' backprojection is compared.
					ASSERT_EQ(projector.applyAdjoint(*projections, *got[path][1]), Status::Success);
				}
				else
				{
					ASSERT_EQ(projector.applyAdjointAndConstant(ImageMath::ConstSetLeaf(*projections), *projections, *got[path][1], *got[path][2], update.get()),
					          Status::Success);
				}
			}
			detail::setPermutedBackprojectionRows(true);
			GL::overrideInt(glMaxCombined, std::nullopt);
			GL::overrideInt(glMaxFragment, std::nullopt);
			const auto selected = projections->selection().indices(o.frames, 2);
			const std::vector<float> constant(size_t(o.width) * o.height, 1.0f);
			for (int k = 0; k < 2; ++k)
			{
				std::vector<Reference> refs;
				for (int i : selected)
				{
					refs.emplace_back(*projections, i, *volumes->get(k));
					refs.back().nearest = c.nearest;
				}
				// The reference of each output and its mean over the voxels reached.
				std::vector<double> expected[3];
				double mean[3] = {};
				size_t reached = 0, masked = 0;
				for (int z = 0; z < c.n; ++z)
					for (int y = 0; y < c.n; ++y)
						for (int x = 0; x < c.n; ++x)
						{
							double ones = 0, data = 0;
							if (!(c.masked && k == 1 && x >= 10))
								for (size_t j = 0; j < refs.size(); ++j)
								{
									const auto footprint = refs[j].footprint(x, y, z);
									ones += refs[j].backward(constant.data(), footprint);
									data += refs[j].backward(floats(*projections, selected[j]), footprint);
								}
							const double values[3] = {2.5 * ones, c.masked ? data : 3.0 + 0.5 * data, c.masked ? 0.25 : 0.25 + ones};
							for (int i = 0; i < 3; ++i)
							{
								expected[i].push_back(values[i]);
								mean[i] += std::abs(values[i]);
							}
							reached += ones > 0;
						}
				ASSERT_GT(reached, 0u);
				for (int path = 0; path < 3; ++path)
					for (int i = 0; i < 3; ++i)
					{
						const float* v = floats(*got[path][i], k);
						double worst = 0;
						for (size_t j = 0; j < expected[i].size(); ++j)
						{
							worst = std::max(worst, std::abs(v[j] - expected[i][j]) / (std::abs(expected[i][j]) + mean[i] / double(reached)));
							masked += path == 0 && i == 0 && c.masked && k == 1 && j % size_t(c.n) >= 10 && v[j] == 0.0f;
						}
						// Voxels near a source (the moved volume holds some) weigh far more than the
						// others and have their depth to fewer digits in floats, on either path.
						EXPECT_LT(worst, c.moved ? 2e-4 : (c.nearest ? 1e-3 : 1e-5)) << "volume " << k << ", path " << path << ", output " << i;
					}
				// Both the reached and the unreached voxels are exercised.
				if (c.moved && k == 1)
				{
					EXPECT_LT(reached, expected[0].size() * 9 / 10);
				}
				if (c.masked && k == 1)
				{
					EXPECT_EQ(masked, expected[0].size() * 14 / 24);
				}
			}
		}
	}

	// With the isocentre's density on, the weights a filtered backprojection divides by (a plain
	// number, frames of weights, the constant's sums beside data) are weighed by the ray density
	// at the isocentre's depth: the reference's density times (depth of the voxel / depth of the
	// world's origin)^2, the depths measured along each frame's principal ray from its source, on
	// the processor (both loops) and in the passes alike; the data beside the sums keep the
	// voxel's own density. A volume far off the axis, where the ratio is far from 1.
	TEST_F(GlCBCTProjectorTest, IsocentreDensityWeighsByTheIsocentreDepth)
	{
		Orbit o;
		o.frames = 5;
		o.width = 64;
		o.height = 40;
		o.pixel = 3.0;
		auto projections = projectionSet(o);
		fillSmooth(*projections, 3);
		constexpr int n = 16;
		auto volumes = volumeSet(n, 2.0, [](const Eigen::Vector3d&) { return 0.0; });
		Eigen::Matrix4d placed = Eigen::Matrix4d::Identity();
		placed.topRightCorner<3, 1>() = Eigen::Vector3d(40.0, -25.0, 6.0);
		volumes->get(0)->setMatrixToWorld(placed);
		GlCBCTProjector projector(*volumes, *projections);
		const std::vector<float> constant(size_t(o.width) * o.height, 1.0f);
		// [0] 1 backprojected, [1] the frames, [2] the constant's sums beside [3] the frames' data.
		std::vector<double> expected[4];
		{
			std::vector<Reference> refs;
			std::vector<Eigen::Vector3d> axes;
			for (int i = 0; i < o.frames; ++i)
			{
				refs.emplace_back(*projections, i, *volumes->get(0));
				const double a = 2 * M_PI * i / o.frames;
				axes.emplace_back(-std::sin(a), std::cos(a), 0.0);
			}
			for (int z = 0; z < n; ++z)
				for (int y = 0; y < n; ++y)
					for (int x = 0; x < n; ++x)
					{
						const Eigen::Vector3d X = placed.topRightCorner<3, 1>() + (Eigen::Vector3d(x, y, z) + Eigen::Vector3d::Constant(0.5 - 0.5 * n)) * 2.0;
						double values[4] = {};
						for (int i = 0; i < o.frames; ++i)
						{
							// The source lies at -sid along the principal ray, the origin at depth sid.
							const double ratio = (axes[size_t(i)].dot(X) + o.sid) / o.sid;
							const auto footprint = refs[size_t(i)].footprint(x, y, z);
							const double ones = refs[size_t(i)].backward(constant.data(), footprint);
							const double data = refs[size_t(i)].backward(floats(*projections, i), footprint);
							values[0] += ratio * ratio * ones;
							values[1] += ratio * ratio * data;
							values[2] += ratio * ratio * ones;
							values[3] += data;
						}
						for (int k = 0; k < 4; ++k)
							expected[k].push_back(values[k]);
					}
		}
		for (int path = 0; path < 3; ++path)
		{
			SCOPED_TRACE(path == 0 ? "processor" : path == 1 ? "processor, plain loop" : "passes");
			projector.setBackprojectionOnProcessor(path < 2);
			detail::setPermutedBackprojectionRows(path == 0);
			projector.setIsocentreDensity(true);
			std::unique_ptr<SharedImageSet> got[4];
			for (auto& g : got)
				g = volumes->clone();
			ASSERT_EQ(projector.applyAdjoint(ImageMath::Scalar<double>(1.0), *projections, *got[0]), Status::Success);
			ASSERT_EQ(projector.applyAdjoint(*projections, *got[1]), Status::Success);
			ASSERT_EQ(projector.applyAdjointAndConstant(ImageMath::ConstSetLeaf(*projections), *projections, *got[3], *got[2]), Status::Success);
			EXPECT_TRUE(projector.isocentreDensity());
			projector.setIsocentreDensity(false);
			for (int k = 0; k < 4; ++k)
			{
				double worst = 0.0, largest = 0.0;
				for (double e : expected[k])
					largest = std::max(largest, std::abs(e));
				ASSERT_GT(largest, 0.0);
				const float* v = floats(*got[k], 0);
				for (size_t j = 0; j < expected[k].size(); ++j)
					worst = std::max(worst, std::abs(v[j] - expected[k][j]) / largest);
				EXPECT_LT(worst, 1e-4) << "output " << k;
			}
		}
		detail::setPermutedBackprojectionRows(true);
	}

	/// The frames of a circular orbit (no motion, no offsets) with their world-to-detector
	/// matrices written to six significant digits, as `%g` writes them and as scanners' matrix
	/// files hold them.
	std::unique_ptr<SharedImageSet> projectionSetToSixDigits(const Orbit& o)
	{
		auto set = projectionSet(o);
		const auto sixDigits = [](double v) {
			char text[32];
			std::snprintf(text, sizeof(text), "%g", v);
			return std::strtod(text, nullptr);
		};
		bool changed = false;
		for (int i = 0; i < o.frames; ++i)
		{
			const Eigen::Matrix4d w2d = worldToDetector(2 * M_PI * i / o.frames, o.sid, o.sdd);
			const Eigen::Matrix4d written = w2d.unaryExpr(sixDigits);
			changed = changed || written != w2d;
			ImageDescriptor d(PixelType::Float, o.width, o.height);
			d.spacing = Eigen::Vector3d(o.pixel, o.pixel, 1);
			GeometryUtils::applyFullGeometryRepresentation(
			    *set, GeometryUtils::FullGeometryRepresentation(Eigen::Vector3d(0, 0, -o.sdd), written, Eigen::Vector2i(i, o.frames), ImageDescriptorWorld(d)), i);
		}
		EXPECT_TRUE(changed) << "no matrix changed by the rounding";
		return set;
	}

	// Matrices as scanners write them (six significant digits); a volume whose rows are longer than
	// the processor loop's segments and end in a partial chunk, off the mid-plane under a wide cone,
	// so that its rows cross pixel rows and run steeply across the columns near the source; frames
	// of noise with hot and dead pixels, on which a lookup of a wrong pixel shows. The processor's
	// windows, its plain loop and the driver's passes give the same backprojections (plain, and as
	// the FDK asks for them: the constant's sums at the isocentre's depth beside the data), and
	// with the forward projection the processor's is adjoint up to the pair's sampling.
	TEST_F(GlCBCTProjectorTest, ProcessorBackprojectionHoldsForMatricesToSixDigits)
	{
		Orbit o;
		o.frames = 24;
		o.width = 48;
		o.height = 40;
		o.pixel = 2.0;
		o.sid = 120;
		o.sdd = 240;
		auto projections = projectionSetToSixDigits(o);
		std::mt19937 rng(5);
		std::uniform_real_distribution<float> noise(0.0f, 1.0f);
		for (int i = 0; i < o.frames; ++i)
		{
			float* p = TestSupport::typed<float>(*projections, i).data();
			for (int k = 0; k < o.width * o.height; ++k)
				p[k] = k % 97 == i ? 40.0f : k % 89 == 3 ? 0.0f : noise(rng);
			projections->get(i)->setDirtyMem();
		}
		ImageDescriptor vd(PixelType::Float, 67, 10, 12);
		vd.spacing = Eigen::Vector3d::Constant(1.2);
		const auto field = smoothField(3, 40.0);
		auto volume = TestSupport::makeSet(1, vd, 0.0, [&](int x, int y, int z, int) { return field(1.2 * Eigen::Vector3d(x - 33, y - 4.5, z - 5.5)); });
		Eigen::Matrix4d placed = volume->get(0)->matrixToWorld();
		placed(1, 3) += 7.0;
		placed(2, 3) += 12.0;
		volume->get(0)->setMatrixToWorld(placed);
		GlCBCTProjector projector(*volume, *projections);
		// [path][0]: the frames backprojected; [path][1] and [2]: the frames and the constant's sums
		// at the isocentre's depth in the same passes. Path 0 the processor's windows, 1 its plain
		// loop, 2 the driver's passes.
		std::unique_ptr<SharedImageSet> got[3][3];
		for (int path = 0; path < 3; ++path)
		{
			projector.setBackprojectionOnProcessor(path < 2);
			detail::setPermutedBackprojectionRows(path == 0);
			for (auto& g : got[path])
			{
				g = volume->clone();
				fillAll(*g, 0.0f);
			}
			ASSERT_EQ(projector.applyAdjoint(*projections, *got[path][0]), Status::Success);
			projector.setIsocentreDensity(true);
			ASSERT_EQ(projector.applyAdjointAndConstant(ImageMath::ConstSetLeaf(*projections), *projections, *got[path][1], *got[path][2]), Status::Success);
			projector.setIsocentreDensity(false);
		}
		detail::setPermutedBackprojectionRows(true);
		const size_t voxels = size_t(vd.width) * vd.height * vd.slices;
		for (int i = 0; i < 3; ++i)
		{
			const float* passes = floats(*got[2][i], 0);
			double mean = 0.0;
			for (size_t j = 0; j < voxels; ++j)
				mean += std::abs(passes[j]) / double(voxels);
			ASSERT_GT(mean, 0.0);
			const float* windows = floats(*got[0][i], 0);
			const float* plain = floats(*got[1][i], 0);
			double worstPlain = 0.0, worstPasses = 0.0;
			for (size_t j = 0; j < voxels; ++j)
			{
				worstPlain = std::max(worstPlain, std::abs(double(windows[j]) - plain[j]) / (std::abs(plain[j]) + mean));
				for (const float* v : {windows, plain})
					worstPasses = std::max(worstPasses, std::abs(double(v[j]) - passes[j]) / (std::abs(passes[j]) + mean));
			}
			// The loops differ by the floats' rounding, of the interpolation too (fused or not),
			// which is relative to the pixels interpolated: the hot ones are 80 times the mean.
			// The driver samples the frames with interpolation weights of its own precision,
			// which on frames of noise comes to a few 1e-5.
			EXPECT_LT(worstPlain, 2e-5) << "output " << i;
			EXPECT_LT(worstPasses, 1e-4) << "output " << i;
		}
		projector.setBackprojectionOnProcessor(true);
		EXPECT_LT(adjointMismatch(*projections, projector, *volume), 2e-3);
	}

	// The forward projection summed on the processor (a software driver, detector columns parallel
	// to z) and the driver's passes both give the double-precision reference's line integrals: one
	// channel, a pair of volumes, a volume beside a number (a solver's row sums) into a residual,
	// over slabs and selections; an orbit whose columns are not parallel to z takes the passes.
	TEST_F(GlCBCTProjectorTest, ForwardProjectionOnTheProcessorEqualsThePasses)
	{
		enum Input
		{
			Single,
			Pair,
			Number
		};
		struct Case
		{
			const char* name;
			Input input;
			bool nearest, moved, tilted, flipped;
			Eigen::Vector3i size;
			Eigen::Vector3d spacing;
			std::int64_t slabsFrom;
			std::vector<int> frames;
		} const cases[] = {
		    {"circular orbit", Single, false, false, false, false, {24, 24, 24}, {1.5, 1.5, 1.5}, std::int64_t(1) << 40, {}},
		    {"nearest, voxels of three sizes", Single, true, false, false, false, {20, 28, 16}, {1.5, 1.1, 2.2}, std::int64_t(1) << 40, {}},
		    {"volume turned about z and moved, C-arm raised, pair", Pair, false, true, false, false, {26, 20, 22}, {1.5, 1.5, 1.5}, std::int64_t(1) << 40, {}},
		    {"pair in slabs of five slices, frames {0, 3, 7}", Pair, false, false, false, false, {24, 24, 24}, {1.5, 1.5, 1.5}, 2 * 26 * 26 * 16, {0, 3, 7}},
		    {"number beside the volume into a residual, slabs", Number, false, true, false, false, {24, 24, 24}, {1.5, 1.5, 1.5}, 2 * 26 * 26 * 16, {1, 2, 5}},
		    {"nearest, number beside the volume", Number, true, false, false, false, {20, 28, 16}, {1.5, 1.1, 2.2}, std::int64_t(1) << 40, {}},
		    {"tilted orbit: the passes", Single, false, false, true, false, {24, 24, 24}, {1.5, 1.5, 1.5}, std::int64_t(1) << 40, {}},
		    // Rows further apart than a voxel along z (about 1.3 and 2.5 voxels at the volume): the
		    // lookups of eight or sixteen rows span more than one window of the mixed line.
		    {"pair, rows over a voxel apart", Pair, false, false, false, false, {20, 20, 40}, {1.5, 1.5, 0.75}, std::int64_t(1) << 40, {}},
		    {"rows over two voxels apart", Single, false, false, false, false, {20, 20, 64}, {1.5, 1.5, 0.4}, std::int64_t(1) << 40, {}},
		    // The C-arm turned over about x: its rows run up the volume's z instead of down.
		    {"C-arm upside down, pair", Pair, false, false, false, true, {24, 24, 24}, {1.5, 1.5, 1.5}, std::int64_t(1) << 40, {}},
		    {"C-arm upside down, nearest, number beside the volume", Number, true, false, false, true, {20, 28, 16}, {1.5, 1.1, 2.2}, std::int64_t(1) << 40, {}},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.name);
			Orbit o;
			o.frames = 9;
			o.width = 40;
			o.height = 30;
			o.pixel = 2.0;
			o.sid = 200;
			o.sdd = 400;
			if (c.tilted)
				o.motion = [](int i) { return Eigen::Matrix4d(Eigen::Affine3d(Eigen::AngleAxisd(0.05 * i, Eigen::Vector3d::UnitX())).matrix()); };
			if (c.moved)
				o.motion = [](int i) { return Eigen::Matrix4d(Eigen::Affine3d(Eigen::Translation3d(0.0, 0.0, 2.5 * i)).matrix()); };
			if (c.flipped)
				o.motion = [](int) { return Eigen::Matrix4d(Eigen::Affine3d(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX())).matrix()); };
			auto projections = projectionSet(o);
			const auto field = [&](unsigned seed) {
				ImageDescriptor d(PixelType::Float, c.size.x(), c.size.y(), c.size.z());
				d.spacing = c.spacing;
				const Eigen::Vector3d extent = d.extent();
				const auto f = smoothField(seed, 40.0);
				auto set = TestSupport::makeSet(1, d, 0.0, [&](int x, int y, int z, int) {
					return f((Eigen::Vector3d(x, y, z) + Eigen::Vector3d::Constant(0.5)).cwiseProduct(c.spacing) - 0.5 * extent);
				});
				if (c.moved)
				{
					Eigen::Affine3d m(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
					m.translation() = Eigen::Vector3d(10, -6, 8);
					set->get(0)->setMatrixToWorld(m.matrix() * set->get(0)->matrixToWorld());
				}
				return set;
			};
			auto volume = field(5), other = field(13);
			auto filled = volume->clone();
			std::fill_n(TestSupport::typed<float>(*filled, 0).data(), c.size.prod(), 2.5f);
			filled->get(0)->setDirtyMem();
			const int channels = c.input == Single ? 1 : 2;
			// The data a residual subtracts.
			auto b = projectionSet(o);
			fillSmooth(*b, 4);
			const auto selected = Selection(c.frames).indices(o.frames, 1);
			std::vector<std::vector<double>> expected(size_t(o.frames));
			for (int i : selected)
			{
				Reference ref(*projections, i, *volume->get(0));
				ref.nearest = c.nearest;
				for (int y = 0; y < o.height; ++y)
					for (int x = 0; x < o.width; ++x)
					{
						expected[size_t(i)].push_back(ref.forward(floats(*volume, 0), x, y) - (c.input == Number ? floats(*b, i)[y * o.width + x] : 0.0));
						if (c.input == Pair)
							expected[size_t(i)].push_back(ref.forward(floats(*other, 0), x, y));
						if (c.input == Number)
							expected[size_t(i)].push_back(ref.forward(floats(*filled, 0), x, y));
					}
			}
			GlCBCTProjector projector(*volume, *projections);
			projector.p_interpolateInputApply.setValue(!c.nearest);
			projector.setSlabbedColumnsFrom(c.slabsFrom);
			// Path 0: the processor's, with permuted lookups where the processor has them; 1: the
			// processor's plain vectorised loop; 2: the passes. The permutations read the voxels the
			// loop reads and do its arithmetic, so the two agree to the floats' last digits.
			std::vector<std::vector<float>> permuted(size_t(o.frames));
			for (const int path : {0, 1, 2})
			{
				SCOPED_TRACE(path == 0 ? "processor" : (path == 1 ? "processor, plain loop" : "passes"));
				const bool onProcessor = path < 2;
				projector.setForwardProjectionOnProcessor(onProcessor);
				detail::setPermutedForwardRows(path == 0);
				auto got = detail::cloneContainer(*projections, PixelType::Float, channels);
				got->setSelection(Selection(c.frames));
				Status status = Status::Invalid;
				if (c.input == Single)
					status = projector.apply(*volume, *got);
				else if (c.input == Pair)
					status = projector.apply(ImageMath::combineChannels(ImageMath::SetLeaf(*volume), ImageMath::SetLeaf(*other)), *volume, *got);
				else
				{
					const auto update = ImageMath::makePoly(ImageMath::Variable(2) - ImageMath::combineChannels(detail::readLeaf(*b), ImageMath::Scalar<float>(0.0f)));
					status = projector.apply(ImageMath::combineChannels(ImageMath::SetLeaf(*volume), ImageMath::Scalar<float>(2.5f)), *volume, *got, update.get());
				}
				ASSERT_EQ(status, Status::Success);
				EXPECT_EQ(projector.lastForwardOnProcessor(), onProcessor && !c.tilted);
				for (int channel = 0; channel < channels; ++channel)
				{
					double diff = 0, norm = 0;
					for (int i : selected)
					{
						const float* v = floats(*got, i);
						for (size_t k = channel; k < expected[size_t(i)].size(); k += size_t(channels))
						{
							diff += std::pow(v[k] - expected[size_t(i)][k], 2);
							norm += std::pow(expected[size_t(i)][k], 2);
						}
					}
					ASSERT_GT(norm, 0.0);
					EXPECT_LT(std::sqrt(diff / norm), c.nearest ? 1e-3 : 1e-5) << "channel " << channel;
				}
				for (int i : selected)
				{
					const float* v = floats(*got, i);
					const size_t count = size_t(o.width) * o.height * channels;
					if (path == 0)
						permuted[size_t(i)].assign(v, v + count);
					else if (path == 1)
					{
						const float largest = std::abs(*std::max_element(v, v + count, [](float a, float b) { return std::abs(a) < std::abs(b); }));
						for (size_t k = 0; k < count; ++k)
							ASSERT_NEAR(permuted[size_t(i)][k], v[k], 1e-6f * largest) << "frame " << i << " value " << k;
					}
				}
			}
			detail::setPermutedForwardRows(true);
		}
	}

	// Matrices as scanners write them, to six significant digits (%g): their detector columns are
	// parallel to z only to the rounding, and the processor still projects them, within the bound
	// of its column planes (each sample within columnPlaneTolerance voxels of the ray's crossing,
	// so it errs by at most that times the largest difference between neighbouring voxels) of the
	// passes' projection of the same rounded geometry and of the processor's of the exact one.
	TEST_F(GlCBCTProjectorTest, MatricesToSixDigitsTakeTheProcessorForwardProjection)
	{
		Orbit o;
		o.frames = 9;
		o.width = 40;
		o.height = 30;
		o.pixel = 2.0;
		o.sid = 200;
		o.sdd = 400;
		auto exact = projectionSet(o), rounded = projectionSetToSixDigits(o);
		constexpr int n = 24;
		constexpr double spacing = 1.5;
		const auto f = smoothField(7, 40.0);
		auto volume = volumeSet(n, spacing, f);
		double neighbours = 0.0, largest = 0.0;
		const float* v = floats(*volume, 0);
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					const size_t k = size_t((z * n + y) * n + x);
					largest = std::max(largest, double(std::abs(v[k])));
					for (const size_t step : {size_t(1), size_t(n), size_t(n) * n})
						if ((step == 1 ? x : step == size_t(n) ? y : z) + 1 < n)
							neighbours = std::max(neighbours, double(std::abs(v[k + step] - v[k])));
				}
		const auto project = [&](const SharedImageSet& geometry, bool onProcessor, bool expectProcessor) {
			auto out = geometry.clone();
			GlCBCTProjector projector(*volume, *out);
			projector.setForwardProjectionOnProcessor(onProcessor);
			EXPECT_EQ(projector.apply(*volume, *out), Status::Success);
			EXPECT_EQ(projector.lastForwardOnProcessor(), expectProcessor);
			return out;
		};
		auto exactSums = project(*exact, true, true);
		auto roundedSums = project(*rounded, true, true);
		auto roundedPasses = project(*rounded, false, false);
		// Every sample of a ray, at most one per plane of the n along its dominant axis, each at
		// most a voxel's diagonal long; and the floats' rounding of sums of that size.
		const double bound = detail::columnPlaneTolerance * neighbours * n * spacing * std::sqrt(3.0) + 2e-5 * largest * n * spacing;
		double worstPasses = 0.0, worstExact = 0.0;
		for (int i = 0; i < o.frames; ++i)
			for (int k = 0; k < o.width * o.height; ++k)
			{
				worstPasses = std::max(worstPasses, double(std::abs(floats(*roundedSums, i)[k] - floats(*roundedPasses, i)[k])));
				worstExact = std::max(worstExact, double(std::abs(floats(*roundedSums, i)[k] - floats(*exactSums, i)[k])));
			}
		EXPECT_LT(worstPasses, bound);
		EXPECT_LT(worstExact, bound);
	}

	TEST_F(GlCBCTProjectorTest, GpuResidentOutputsAreOverwritten)
	{
		const Orbit o = smallOrbit(4);
		auto projections = projectionSet(o);
		fillSmooth(*projections, 8);
		auto volume = volumeSet(16, 2.0, [](const Eigen::Vector3d&) { return 7.0; });
		GlCBCTProjector projector(*volume, *projections);
		auto inMemory = volume->clone();
		ASSERT_EQ(projector.applyAdjoint(*projections, *inMemory), Status::Success);
		auto onGpu = volume->clone();
		ASSERT_NE(GL::currentTexture(*onGpu->get(0)), nullptr);
		ASSERT_EQ(projector.applyAdjoint(*projections, *onGpu), Status::Success);
		auto sums = projections->clone();
		ASSERT_NE(GL::currentTexture(*sums->get(0)), nullptr);
		ASSERT_EQ(projector.apply(*inMemory, *sums), Status::Success);
		auto reference = projections->clone();
		ASSERT_EQ(projector.apply(*inMemory, *reference), Status::Success);
		for (int k = 0; k < 16 * 16 * 16; ++k)
			ASSERT_NEAR(floats(*onGpu, 0)[k], floats(*inMemory, 0)[k], 1e-5f * std::abs(floats(*inMemory, 0)[k])) << k;
		for (int k = 0; k < 32 * 32; ++k)
			ASSERT_NEAR(floats(*sums, 0)[k], floats(*reference, 0)[k], 1e-5f * std::abs(floats(*reference, 0)[k])) << k;
	}

	TEST_F(GlCBCTProjectorTest, UnsignedShortVolumeProjectsAsItsFloatValues)
	{
		// A 16-bit volume held only in memory (a phantom read from a file) is projected by its
		// values, the same as a float volume of those values.
		const Orbit o = smallOrbit(4);
		auto projections = projectionSet(o);
		auto field = [](int x, int y, int z, int) { return double((x * 37 + y * 11 + z * 5) % 1000); };
		auto floats16 = volumeSet(16, 2.0, [](const Eigen::Vector3d&) { return 0.0; });
		ImageDescriptor d = floats16->get(0)->descriptor();
		for (int k = 0; k < 16 * 16 * 16; ++k)
			floats16->mem(0)->setValueAt(k, field(k % 16, (k / 16) % 16, k / 256, 0));
		d.pixelType = PixelType::UShort;
		auto shorts = TestSupport::makeSet(1, d, 0.0, field);
		shorts->get(0)->setMatrixToWorld(floats16->get(0)->matrixToWorld());
		GlCBCTProjector projector(*floats16, *projections);
		auto fromShorts = projections->clone();
		ASSERT_EQ(projector.apply(*shorts, *fromShorts), Status::Success);
		auto fromFloats = projections->clone();
		ASSERT_EQ(projector.apply(*floats16, *fromFloats), Status::Success);
		double largest = 0;
		for (int k = 0; k < 32 * 32; ++k)
			largest = std::max(largest, double(std::abs(floats(*fromFloats, 0)[k])));
		ASSERT_GT(largest, 0.0);
		for (int i = 0; i < projections->size(); ++i)
			for (int k = 0; k < 32 * 32; ++k)
				ASSERT_NEAR(floats(*fromShorts, i)[k], floats(*fromFloats, i)[k], 1e-5 * largest) << i << " " << k;
	}

	TEST(GlCBCTProjector, CloneKeepsSettingsAndSets)
	{
		const SharedImageSet volumes, projections;
		GlCBCTProjector projector(volumes, projections);
		Properties defaults;
		projector.configuration(&defaults);
		Eigen::Vector2d fade;
		ASSERT_TRUE(defaults.param("fadeOff", fade));
		EXPECT_EQ(fade, Eigen::Vector2d(-0.2, 0.1));
		projector.p_localizeBackprojection.setValue(true);
		projector.p_fadeOff.setValue(Eigen::Vector2d(0.3, -0.4));
		projector.p_useMaskOutputApply.setValue(false);
		auto copy = projector.clone();
		auto* gl = dynamic_cast<GlCBCTProjector*>(copy.get());
		ASSERT_NE(gl, nullptr);
		EXPECT_TRUE(gl->p_localizeBackprojection.value());
		EXPECT_EQ(gl->p_fadeOff.value(), Eigen::Vector2d(0.3, -0.4));
		EXPECT_FALSE(gl->p_useMaskOutputApply.value());
		EXPECT_EQ(&gl->domainRef(), &volumes);
		EXPECT_EQ(&gl->rangeRef(), &projections);
	}

	TEST_F(GlCBCTProjectorTest, ProjectionsWithoutConeBeamMetadataAreRefused)
	{
		ensureSetUp();
		auto volume = volumeSet(16, 2.0, [](const Eigen::Vector3d&) { return 1.0; });
		ImageDescriptor d(PixelType::Float, 16, 16);
		auto plain = TestSupport::makeSet(3, d, 1.0);
		auto before = plain->clone();
		auto volumeBefore = volume->clone();
		GlCBCTProjector projector(*volume, *plain);
		Log::Capture capture;
		EXPECT_EQ(projector.apply(*volume, *plain), Status::Failed);
		EXPECT_EQ(projector.applyAdjoint(*plain, *volume), Status::Failed);
		EXPECT_EQ(capture.count("Projections don't have ConeBeamMetadata"), 2u);
		for (int i = 0; i < 3; ++i)
			EXPECT_EQ(0, std::memcmp(floats(*plain, i), floats(*before, i), 16 * 16 * sizeof(float)));
		EXPECT_EQ(0, std::memcmp(floats(*volume, 0), floats(*volumeBefore, 0), 16 * 16 * 16 * sizeof(float)));
	}
}

namespace
{
	// A cone-beam projection set whose frames were all removed, backprojected as frames and as a
	// constant (the column sums of SART and the normalisation of other solvers): refused with a
	// message, the volume untouched. Projecting a volume set without images is refused the same way.
	TEST_F(GlCBCTProjectorTest, SetsWithoutFramesAreRefused)
	{
		Orbit o;
		o.frames = 2;
		o.width = o.height = 16;
		auto projections = projectionSet(o);
		projections->clear();
		auto volume = volumeSet(8, 2.0, [](const Eigen::Vector3d&) { return 0.5; });
		const std::vector<float> before = Kestrion::Test::values(*volume, 0);
		GlCBCTProjector projector(*volume, *projections);
		Log::Capture capture;
		EXPECT_EQ(projector.applyAdjoint(*projections, *volume), Status::Invalid);
		EXPECT_EQ(projector.applyAdjoint(ImageMath::Scalar<float>(1.0f), *projections, *volume), Status::Invalid);
		EXPECT_EQ(capture.count("The projection set has no frames to backproject"), 2u);
		EXPECT_TRUE(Kestrion::Test::values(*volume, 0) == before);

		auto full = projectionSet(o);
		SharedImageSet noVolume;
		EXPECT_EQ(GlCBCTProjector(noVolume, *full).apply(noVolume, *full), Status::Invalid);
		EXPECT_EQ(capture.count("The volume set has no images to project"), 1u);
	}

	// A two-channel input (a volume and the constant 1) gives the two projections in one pass.
	struct ChannelCase
	{
		const char* name;
		bool cylindrical = false;
		bool nearest = false;
		/// Radians the orbit tilts about x per frame (0: circular about z, rays of a column together).
		double tilt = 0.0;
	};

	// A two-channel input is projected in one pass, with each ray and lookup serving both channels;
	// every channel must still equal its projection on its own, on the joint path of a circular orbit
	// and on the per-ray paths (a tilted orbit, steep enough that some rays run along z), flat and
	// cylindrical, interpolated and nearest. Three channels are projected channel by channel.
	TEST_F(GlCBCTProjectorTest, ChannelsOfTheInputAreProjectedEach)
	{
		for (const ChannelCase& c : {ChannelCase{"circular"}, ChannelCase{"circular, cylindrical, nearest", true, true}, ChannelCase{"steep", false, false, 0.45}})
		{
			SCOPED_TRACE(c.name);
			Orbit o = smallOrbit(4);
			if (c.tilt != 0.0)
				o.motion = [&](int i) { return Eigen::Matrix4d(Eigen::Affine3d(Eigen::AngleAxisd(c.tilt * i, Eigen::Vector3d::UnitX())).matrix()); };
			auto volume = volumeSet(24, 2.0, smoothField(5, 48.0));
			auto other = volumeSet(24, 2.0, smoothField(11, 48.0));
			auto projections = projectionSet(o);
			if (c.cylindrical)
				makeCylindrical(*projections);
			GlCBCTProjector projector(*volume, *projections);
			projector.p_interpolateInputApply.setValue(!c.nearest);
			auto field = projections->clone();
			auto otherField = projections->clone();
			auto ones = projections->clone();
			ASSERT_EQ(projector.apply(*volume, *field), Status::Success);
			ASSERT_EQ(projector.apply(*other, *otherField), Status::Success);
			ASSERT_EQ(projector.apply(ImageMath::Scalar<float>(1.0f), *volume, *ones), Status::Success);

			auto both = detail::cloneContainer(*projections, PixelType::Float, 2);
			ASSERT_EQ(projector.apply(ImageMath::combineChannels(ImageMath::SetLeaf(*volume), ImageMath::SetLeaf(*other)), *volume, *both), Status::Success);
			auto three = detail::cloneContainer(*projections, PixelType::Float, 3);
			ASSERT_EQ(projector.apply(ImageMath::combineChannels(ImageMath::SetLeaf(*other), ImageMath::Scalar<float>(1.0f), ImageMath::SetLeaf(*volume)), *volume,
			                          *three),
			          Status::Success);
			// A number as the second channel (the row sums beside a solver's volume) is worked out
			// instead of read: what a volume holding that number everywhere gives, bit for bit in
			// the passes, to rounding on the processor (whose rows take the number in runs).
			auto filled = volumeSet(24, 2.0, [](const Eigen::Vector3d&) { return 2.5; });
			auto explicitPair = detail::cloneContainer(*projections, PixelType::Float, 2);
			auto numberPair = detail::cloneContainer(*projections, PixelType::Float, 2);
			for (const bool onProcessor : {false, true})
			{
				SCOPED_TRACE(onProcessor ? "processor" : "passes");
				projector.setForwardProjectionOnProcessor(onProcessor);
				ASSERT_EQ(projector.apply(ImageMath::combineChannels(ImageMath::SetLeaf(*volume), ImageMath::SetLeaf(*filled)), *volume, *explicitPair),
				          Status::Success);
				ASSERT_EQ(projector.apply(ImageMath::combineChannels(ImageMath::SetLeaf(*volume), ImageMath::Scalar<float>(2.5f)), *volume, *numberPair),
				          Status::Success);
				for (int i = 0; i < o.frames; ++i)
				{
					if (!onProcessor)
					{
						ASSERT_EQ(std::memcmp(floats(*explicitPair, i), floats(*numberPair, i), 2 * 32 * 32 * sizeof(float)), 0) << "frame " << i;
						continue;
					}
					const float* e = floats(*explicitPair, i);
					const float largest = *std::max_element(e, e + 2 * 32 * 32);
					ASSERT_GT(largest, 10.0f);
					for (int k = 0; k < 2 * 32 * 32; ++k)
						ASSERT_NEAR(floats(*numberPair, i)[k], e[k], 1e-6 * largest) << "frame " << i << " value " << k;
				}
			}
			for (int i = 0; i < o.frames; ++i)
			{
				const float* singles[3] = {floats(*field, i), floats(*otherField, i), floats(*ones, i)};
				double largest = 0.0;
				for (const float* single : singles)
					for (int k = 0; k < 32 * 32; ++k)
						largest = std::max(largest, double(std::abs(single[k])));
				ASSERT_GT(largest, 1.0);
				for (int k = 0; k < 32 * 32; ++k)
				{
					ASSERT_NEAR(floats(*both, i)[2 * k], singles[0][k], 1e-6 * largest) << "frame " << i << " pixel " << k;
					ASSERT_NEAR(floats(*both, i)[2 * k + 1], singles[1][k], 1e-6 * largest) << "frame " << i << " pixel " << k;
					ASSERT_NEAR(floats(*three, i)[3 * k], singles[1][k], 1e-6 * largest) << "frame " << i << " pixel " << k;
					ASSERT_NEAR(floats(*three, i)[3 * k + 1], singles[2][k], 1e-6 * largest) << "frame " << i << " pixel " << k;
					ASSERT_NEAR(floats(*three, i)[3 * k + 2], singles[0][k], 1e-6 * largest) << "frame " << i << " pixel " << k;
				}
			}
			// Both kinds of pair regrouped in four slabs of six slices: the slabs' projections add up
			// to the whole volume's.
			projector.setSlabbedColumnsFrom(3 * 26 * 26 * 16);
			auto bothSlabs = detail::cloneContainer(*projections, PixelType::Float, 2);
			auto numberSlabs = detail::cloneContainer(*projections, PixelType::Float, 2);
			ASSERT_EQ(projector.apply(ImageMath::combineChannels(ImageMath::SetLeaf(*volume), ImageMath::SetLeaf(*other)), *volume, *bothSlabs), Status::Success);
			ASSERT_EQ(projector.apply(ImageMath::combineChannels(ImageMath::SetLeaf(*volume), ImageMath::Scalar<float>(2.5f)), *volume, *numberSlabs), Status::Success);
			for (int i = 0; i < o.frames; ++i)
				for (int k = 0; k < 2 * 32 * 32; ++k)
				{
					ASSERT_NEAR(floats(*bothSlabs, i)[k], floats(*both, i)[k], 1e-5 * std::abs(floats(*both, i)[k]) + 1e-6) << "frame " << i << " value " << k;
					ASSERT_NEAR(floats(*numberSlabs, i)[k], floats(*numberPair, i)[k], 1e-5 * std::abs(floats(*numberPair, i)[k]) + 1e-6) << "frame " << i << " value " << k;
				}
		}
	}

	// The two channels of a pair share their rays' geometry, mixing weights and lookups on the
	// processor, and each comes out as its own projection alone would, to the floats' rounding: a
	// non-uniform field with a dense bead near the field's edge in each channel, on matrices
	// written to six digits.
	TEST_F(GlCBCTProjectorTest, PairOnTheProcessorEqualsItsChannelsProjectedAlone)
	{
		Orbit o;
		o.frames = 12;
		o.width = 64;
		o.height = 40;
		o.pixel = 1.6;
		o.sid = 200;
		o.sdd = 400;
		auto projections = projectionSetToSixDigits(o);
		// The field of view reaches 25.6 mm from the axis and 16 mm from the mid-plane at the
		// isocentre; each bead sits just inside it, in the volume's corner.
		const auto withBead = [](unsigned seed, const Eigen::Vector3d& at) {
			const auto field = smoothField(seed, 40.0);
			const auto bead = ball(at, 2.0, 40.0, 2.0);
			return [field, bead](const Eigen::Vector3d& p) { return field(p) + bead(p); };
		};
		auto first = volumeSet(24, 2.0, withBead(3, Eigen::Vector3d(17.0, -17.0, 13.0)));
		auto second = volumeSet(24, 2.0, withBead(17, Eigen::Vector3d(-17.0, 16.5, -13.0)));
		GlCBCTProjector projector(*first, *projections);
		projector.setForwardProjectionOnProcessor(true);
		auto alone = projections->clone(), secondAlone = projections->clone();
		auto pair = detail::cloneContainer(*projections, PixelType::Float, 2);
		ASSERT_EQ(projector.apply(*first, *alone), Status::Success);
		EXPECT_TRUE(projector.lastForwardOnProcessor());
		ASSERT_EQ(projector.apply(*second, *secondAlone), Status::Success);
		ASSERT_EQ(projector.apply(ImageMath::combineChannels(ImageMath::SetLeaf(*first), ImageMath::SetLeaf(*second)), *first, *pair), Status::Success);
		EXPECT_TRUE(projector.lastForwardOnProcessor());
		const int pixels = o.width * o.height;
		double beadSeen = 0.0;
		for (int i = 0; i < o.frames; ++i)
		{
			const float* singles[2] = {floats(*alone, i), floats(*secondAlone, i)};
			float largest = 0.0f;
			for (const float* single : singles)
				for (int k = 0; k < pixels; ++k)
					largest = std::max(largest, std::abs(single[k]));
			beadSeen = std::max(beadSeen, double(largest));
			for (int channel = 0; channel < 2; ++channel)
				for (int k = 0; k < pixels; ++k)
					ASSERT_NEAR(floats(*pair, i)[2 * k + channel], singles[channel][k], 1e-6f * largest) << "frame " << i << " channel " << channel << " pixel " << k;
		}
		// A chord through a bead adds up to 4 mm x 40: the beads are in the projections.
		EXPECT_GT(beadSeen, 100.0);
	}

	// A solver's residual update Variable - (b, 0) of a projection of (x, 1) is made in the output
	// itself: the same numbers as the projection less b, on the selected frames only (the others
	// keep what they hold), and the update of an output with a mask still clears what it leaves out.
	TEST_F(GlCBCTProjectorTest, AResidualUpdateIsTheProjectionLessTheData)
	{
		const Orbit o = smallOrbit(4);
		auto volume = volumeSet(24, 2.0, smoothField(3, 48.0));
		auto b = projectionSet(o);
		GlCBCTProjector projector(*volume, *b);
		ASSERT_EQ(projector.apply(*volumeSet(24, 2.0, smoothField(9, 48.0)), *b), Status::Success);
		const auto input = ImageMath::combineChannels(ImageMath::SetLeaf(*volume), ImageMath::Scalar<float>(1.0f));
		auto plain = detail::cloneContainer(*b, PixelType::Float, 2);
		ASSERT_EQ(projector.apply(input, *volume, *plain), Status::Success);
		const auto update = ImageMath::makePoly(ImageMath::Variable(2) - ImageMath::combineChannels(detail::readLeaf(*b), ImageMath::Scalar<float>(0.0f)));
		for (const bool masked : {false, true})
		{
			SCOPED_TRACE(masked ? "masked" : "plain");
			auto residual = detail::cloneContainer(*b, PixelType::Float, 2);
			for (int i = 0; i < o.frames; ++i)
				std::fill_n(TestSupport::typed<float>(*residual, i).data(), 2 * 32 * 32, 7.0f);
			if (masked)
				for (int i = 0; i < o.frames; ++i)
					residual->setMask(i, ImageMath::makeOperandMask<float>(
					                         (ImageMath::makeCoordinates(*residual->get(0), ImageMath::PixelCoordinates).x() < 15.5).cast<int>()));
			residual->setSelection(Selection(std::vector<int>{1, 3}));
			ASSERT_EQ(projector.apply(input, *volume, *residual, update.get()), Status::Success);
			for (int i = 0; i < o.frames; ++i)
				for (int k = 0; k < 32 * 32; ++k)
				{
					const bool selected = i == 1 || i == 3, inside = !masked || k % 32 < 16;
					const float data = floats(*b, i)[k];
					const float expected[2] = {inside ? floats(*plain, i)[2 * k] - data : -data, inside ? floats(*plain, i)[2 * k + 1] : 0.0f};
					for (int channel = 0; channel < 2; ++channel)
						ASSERT_EQ(floats(*residual, i)[2 * k + channel], selected ? expected[channel] : 7.0f) << "frame " << i << " pixel " << k << " channel " << channel;
				}
		}
	}

	// A backprojection of r.x / r.y (zero where r.y is zero) over two-channel frames (a solver's
	// residual over its row sums), which the passes divide as they read, equals that of the ratio
	// worked out on the CPU, over all frames and over a selection, on the processor and through the
	// passes. The frames start in memory alone; the processor reads them there and gives them no
	// GPU copy (which would hold a solver's residual twice), the passes upload them.
	TEST_F(GlCBCTProjectorTest, RatioOfTwoChannelsIsBackprojectedAsTheRatioFrames)
	{
		const Orbit o = smallOrbit(4);
		auto projections = projectionSet(o);
		fillSmooth(*projections, 21);
		auto pairs = detail::cloneContainer(*projections, PixelType::Float, 2);
		auto ratios = projections->clone();
		for (int i = 0; i < o.frames; ++i)
		{
			float* r = TestSupport::typed<float>(*pairs, i).data();
			float* q = TestSupport::typed<float>(*ratios, i).data();
			const float* y = floats(*projections, i);
			for (int k = 0; k < 32 * 32; ++k)
			{
				r[2 * k] = y[k];
				r[2 * k + 1] = k % 9 == 0 ? 0.0f : 0.25f + float(k % 4);
				q[k] = r[2 * k + 1] != 0.0f ? r[2 * k] / r[2 * k + 1] : 0.0f;
			}
			pairs->get(i)->setDirtyMem();
			ratios->get(i)->setDirtyMem();
		}
		auto volume = volumeSet(24, 2.0, [](const Eigen::Vector3d&) { return 0.0; });
		GlCBCTProjector projector(*volume, *projections);
		const auto ratio = detail::readLeaf(*pairs).x().divideIfNotZero(detail::readLeaf(*pairs).y());
		for (const bool onProcessor : {true, false})
		for (const std::vector<int>& frames : {std::vector<int>{}, std::vector<int>{1, 3}})
		{
			SCOPED_TRACE(frames.size());
			SCOPED_TRACE(onProcessor ? "on the processor" : "the passes");
			projector.setBackprojectionOnProcessor(onProcessor);
			for (int i = 0; i < o.frames; ++i)
				pairs->get(i)->setGl(nullptr);
			projections->setSelection(Selection(frames));
			pairs->setSelection(Selection(frames));
			ratios->setSelection(Selection(frames));
			auto expected = volume->clone();
			auto got = volume->clone();
			ASSERT_EQ(projector.applyAdjoint(*ratios, *expected), Status::Success);
			// The frames' shape and geometry come from the projections, the values from the pairs.
			ASSERT_EQ(projector.applyAdjoint(ratio, *projections, *got), Status::Success);
			const float* e = floats(*expected, 0);
			const float* g = floats(*got, 0);
			double largest = 0.0;
			for (int k = 0; k < 24 * 24 * 24; ++k)
				largest = std::max(largest, double(std::abs(e[k])));
			ASSERT_GT(largest, 0.1);
			for (int k = 0; k < 24 * 24 * 24; ++k)
				ASSERT_NEAR(g[k], e[k], 1e-6 * largest) << k;
			if (onProcessor && GL::rendersInSoftware())
			{
				for (int i = 0; i < o.frames; ++i)
					EXPECT_FALSE(pairs->get(i)->hasGl()) << "frame " << i;
			}
		}
	}
}

namespace
{
	bool sameFloats(SharedImageSet& a, int i, SharedImageSet& b, int j, size_t count)
	{
		return std::memcmp(floats(a, i), floats(b, j), count * sizeof(float)) == 0;
	}

	// Calls on a few selected frames, as the iterative solvers make them: the selected frames get
	// exactly what a call on every frame gives them, the others keep their bytes, and the scratch
	// images one call leaves behind do not reach the next call on other frames. The paths that read
	// a plain input's own frames and write a float output in place give what the evaluated input
	// and the update through scratch images give.
	TEST_F(GlCBCTProjectorTest, SubsetCallsTouchOnlyTheirFrames)
	{
		const Orbit o = smallOrbit(12);
		auto volume = volumeSet(24, 2.0, smoothField(5, 48.0));
		auto projections = projectionSet(o);
		GlCBCTProjector projector(*volume, *projections);
		auto full = projections->clone();
		ASSERT_EQ(projector.apply(*volume, *full), Status::Success);
		const size_t pixels = 32 * 32;

		const auto minus = ImageMath::makePoly(ImageMath::SetLeaf(*projections) - ImageMath::Variable(1));
		for (const std::vector<int>& subset : {std::vector<int>{3, 7, 8}, std::vector<int>{0, 1}})
		{
			SCOPED_TRACE(subset.size());
			// In place: the full call's bytes on the selected frames.
			fillAll(*projections, 5.0f);
			projections->setSelection(Selection(subset));
			ASSERT_EQ(projector.apply(*volume, *projections), Status::Success);
			auto expect = [&](float sign) {
				for (int i = 0; i < o.frames; ++i)
				{
					const bool selected = std::find(subset.begin(), subset.end(), i) != subset.end();
					for (size_t k = 0; k < pixels; ++k)
						ASSERT_EQ(floats(*projections, i)[k], selected ? sign * floats(*full, i)[k] : 5.0f) << i << " " << k;
				}
			};
			expect(1.0f);
			// Through an update whose output holds zeros: out - A x is -A x.
			for (int i : subset)
				zero(*projections, i);
			ASSERT_EQ(projector.apply(*volume, *projections, minus.get()), Status::Success);
			expect(-1.0f);
		}

		// Backprojection of the selected frames: a plain leaf read in place against an expression
		// evaluated first (twice the frames: exactly twice the sums), both into a volume that
		// holds other values before, once in place and once through an update.
		fillSmooth(*projections, 17);
		for (const std::vector<int>& subset : {std::vector<int>{3, 7, 8}, std::vector<int>{0, 1}})
		{
			projections->setSelection(Selection(subset));
			auto plain = volume->clone();
			ASSERT_EQ(projector.applyAdjoint(*projections, *plain), Status::Success);
			auto doubled = volume->clone();
			const auto onlyValue = ImageMath::makePoly(ImageMath::Scalar<float>(0.0f) * ImageMath::SetLeaf(*doubled) + ImageMath::Variable(1));
			ASSERT_EQ(projector.applyAdjoint(2.0f * ImageMath::ConstSetLeaf(*projections), *projections, *doubled, onlyValue.get()), Status::Success);
			double norm = 0;
			for (size_t k = 0; k < 24 * 24 * 24; ++k)
			{
				ASSERT_EQ(floats(*doubled, 0)[k], 2.0f * floats(*plain, 0)[k]) << k;
				norm += std::abs(floats(*plain, 0)[k]);
			}
			EXPECT_GT(norm, 0.0);
		}
	}

	// A cylindrical detector is measured in detector widths, which come from the frames' world
	// descriptors: a set without any gives none, and the call fails with the reason instead of
	// reading a record that is not there.
	TEST_F(GlCBCTProjectorTest, CylindricalDetectorWithoutWidthIsRefused)
	{
		Orbit o;
		o.frames = 0;
		auto projections = projectionSet(o);
		makeCylindrical(*projections);
		auto volume = volumeSet(16, 2.0, [](const Eigen::Vector3d&) { return 1.0; });
		auto volumeBefore = volume->clone();
		GlCBCTProjector projector(*volume, *projections);
		Log::Capture capture;
		EXPECT_EQ(projector.apply(*volume, *projections), Status::Invalid);
		EXPECT_EQ(projector.applyAdjoint(*projections, *volume), Status::Invalid);
		EXPECT_EQ(capture.count("Projections have no detector width for the cylindrical detector"), 2u);
		EXPECT_TRUE(sameFloats(*volume, 0, *volumeBefore, 0, 16 * 16 * 16));
	}
}

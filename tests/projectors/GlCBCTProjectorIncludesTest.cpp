// Masks and deformations of the GL cone-beam projector's sets, against the CPU double-precision
// reference applied to the masked or resampled data, as an adjoint pair, and the texture-unit
// budget of the backprojection when the includes take units of their own.
#include "host/core/LogCapture.h"
#include "host/gl/Deformation.h"
#include "host/gl/FreeFormDeformation.h"
#include "host/gl/GlDenseDeformation.h"
#include "host/gl/Limits.h"
#include "host/gl/Program.h"
#include "host/lib/CroppingMask.h"
#include "host/lib/ExplicitMask.h"
#include "imagemath/Coordinates.h"
#include "imagemath/Masks.h"
#include "projectors/GlCBCTProjector.h"
#include "tests/projectors/ProjectorFixtures.h"
#include "tests/support/GlContext.h"

#include <epoxy/gl.h>

#include <functional>
#include <limits>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::CT::ProjectorTest;

namespace Kestrion::CT::ProjectorIncludesTest
{
	constexpr int kVolume = 32;
	constexpr double kVoxel = 1.5;

	class GlCBCTProjectorIncludesTest : public Test::GlTest
	{
		ShaderRepository m_shaders;
	};

	float* values(SharedImageSet& set, int i) { return TestSupport::typed<float>(set, i).data(); }

	/// Five frames of 64 x 48 pixels of 2 mm on a wobbling orbit, as in the reference test.
	std::unique_ptr<SharedImageSet> wobblingFrames(int frames = 5)
	{
		Orbit o;
		o.frames = frames;
		o.width = 64;
		o.height = 48;
		o.pixel = 2.0;
		o.motion = [](int i) { return Eigen::Matrix4d(Eigen::Affine3d(Eigen::AngleAxisd(0.2 * i, Eigen::Vector3d::UnitX())).matrix()); };
		return projectionSet(o);
	}

	std::unique_ptr<SharedImageSet> smoothVolume() { return volumeSet(kVolume, kVoxel, smoothField(7, kVolume * kVoxel)); }

	/// Relative RMS of `gl` against `reference`.
	double relativeRms(const std::vector<double>& gl, const std::vector<double>& reference)
	{
		double diff = 0, norm = 0;
		for (size_t k = 0; k < gl.size(); ++k)
		{
			diff += (gl[k] - reference[k]) * (gl[k] - reference[k]);
			norm += reference[k] * reference[k];
		}
		return std::sqrt(diff / norm);
	}

	std::vector<double> framesOf(SharedImageSet& set)
	{
		std::vector<double> v;
		for (int i = 0; i < set.size(); ++i)
		{
			const auto& img = TestSupport::typed<float>(set, i);
			v.insert(v.end(), img.data(), img.data() + img.elementCount());
		}
		return v;
	}

	/// The CPU reference's forward projection of `volume` (x fastest) into every frame.
	std::vector<double> referenceForward(const SharedImageSet& projections, const SharedImage& geometry, const std::vector<float>& volume)
	{
		std::vector<double> v;
		for (int i = 0; i < projections.size(); ++i)
		{
			const Reference ref(projections, i, geometry);
			const auto& d = projections.get(i)->descriptor();
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
					v.push_back(ref.forward(volume.data(), x, y));
		}
		return v;
	}

	/// The CPU reference's backprojection of `frames` (one vector per frame) into the volume.
	std::vector<double> referenceBackward(const SharedImageSet& projections, const SharedImage& geometry, const std::vector<std::vector<float>>& frames)
	{
		std::vector<double> v(size_t(kVolume) * kVolume * kVolume, 0.0);
		for (int i = 0; i < projections.size(); ++i)
		{
			const Reference ref(projections, i, geometry);
			for (int z = 0; z < kVolume; ++z)
				for (int y = 0; y < kVolume; ++y)
					for (int x = 0; x < kVolume; ++x)
						v[(size_t(z) * kVolume + y) * kVolume + x] += ref.backward(frames[size_t(i)].data(), x, y, z);
		}
		return v;
	}

	/// |<Ax, y> - <x, A^T y>| / |<Ax, y>| for a smooth x and y.
	double adjointMismatch(const GlCBCTProjector& projector, SharedImageSet& projections, SharedImageSet& volume)
	{
		auto y = projections.clone();
		fillSmooth(*y, 11);
		auto ax = projections.clone();
		EXPECT_EQ(projector.apply(volume, *ax), Status::Success);
		auto aty = volume.clone();
		EXPECT_EQ(projector.applyAdjoint(*y, *aty), Status::Success);
		const double left = dot(*ax, *y);
		return std::abs(left - dot(volume, *aty)) / std::abs(left);
	}

	std::shared_ptr<const Mask> croppingMask(const SharedImage& image, const Eigen::Vector3i& lower, const Eigen::Vector3i& upper, bool inverted)
	{
		auto mask = std::make_shared<CroppingMask>(image.descriptor().dimensions());
		mask->setBorder(lower, upper);
		mask->setInverted(inverted);
		return mask;
	}

	std::shared_ptr<const Mask> explicitMask(const SharedImage& image, const std::function<bool(const Eigen::Vector3i&)>& keep)
	{
		const Eigen::Vector3i size = image.descriptor().dimensions();
		auto mask = std::make_shared<ExplicitMask>(size);
		for (int z = 0; z < size.z(); ++z)
			for (int y = 0; y < size.y(); ++y)
				for (int x = 0; x < size.x(); ++x)
					mask->setValue({x, y, z}, keep({x, y, z}) ? 1 : 0);
		return mask;
	}

	/// The passes against the reference with the masks the sets carry (a slab x < 20 of the
	/// volume, the rows y >= 10 of every frame), with the projector's mask switches on and off.
	void masksActOnBothSidesOfBothPasses(SharedImageSet& volumeSet, SharedImageSet& projectionSet);

	// Position masks on both sides (a slab of the volume, the lower rows of every frame), of every
	// kind the data model offers: the passes equal the reference on the masked data, masked again
	// on the output side, and stay an adjoint pair; with the switches off the masks take no part.
	TEST_F(GlCBCTProjectorIncludesTest, MasksOfEveryKindActOnBothSidesOfBothPasses)
	{
		auto volume = smoothVolume();
		auto projections = wobblingFrames();
		const auto slab = [](const Eigen::Vector3i& p) { return p.x() < 20; };
		const auto rows = [](const Eigen::Vector3i& p) { return p.y() >= 10; };
		struct Kind
		{
			const char* name;
			std::shared_ptr<const Mask> volumeMask, frameMask;
		};
		const Kind kinds[] = {
		    {"operand", ImageMath::makeOperandMask<float>((ImageMath::makeCoordinates(*volume->get(0), ImageMath::PixelCoordinates).x() < 20.0).cast<int>()),
		     ImageMath::makeOperandMask<float>((ImageMath::makeCoordinates(*projections->get(0), ImageMath::PixelCoordinates).y() > 9.5).cast<int>())},
		    {"cropping box", croppingMask(*volume->get(0), {0, 0, 0}, {kVolume - 20, 0, 0}, false), croppingMask(*projections->get(0), {0, 10, 0}, {0, 0, 0}, false)},
		    {"inverted cropping box", croppingMask(*volume->get(0), {20, 0, 0}, {0, 0, 0}, true), croppingMask(*projections->get(0), {0, 0, 0}, {0, 38, 0}, true)},
		    {"pixel by pixel", explicitMask(*volume->get(0), slab), explicitMask(*projections->get(0), rows)},
		};
		ASSERT_NE(kinds[0].volumeMask->glMask(), nullptr);
		ASSERT_NE(kinds[0].frameMask->glMask(), nullptr);
		for (const Kind& kind : kinds)
		{
			SCOPED_TRACE(kind.name);
			volume->setMask(0, kind.volumeMask);
			for (int i = 0; i < projections->size(); ++i)
				projections->setMask(i, kind.frameMask);
			masksActOnBothSidesOfBothPasses(*volume, *projections);
		}
	}

	void masksActOnBothSidesOfBothPasses(SharedImageSet& volumeSet, SharedImageSet& projectionSet)
	{
		auto* volume = &volumeSet;
		auto* projections = &projectionSet;
		auto inVolume = [](size_t k) { return int(k % kVolume) < 20; };
		auto inFrame = [](size_t k) { return int(k / 64) >= 10; };

		const std::vector<float> plain(values(*volume, 0), values(*volume, 0) + size_t(kVolume) * kVolume * kVolume);
		std::vector<float> masked = plain;
		for (size_t k = 0; k < masked.size(); ++k)
			masked[k] = inVolume(k) ? masked[k] : 0.0f;
		fillSmooth(*projections, 3);
		std::vector<std::vector<float>> frames, maskedFrames;
		for (int i = 0; i < projections->size(); ++i)
		{
			frames.emplace_back(values(*projections, i), values(*projections, i) + 64 * 48);
			maskedFrames.push_back(frames.back());
			for (size_t k = 0; k < maskedFrames.back().size(); ++k)
				maskedFrames.back()[k] = inFrame(k) ? maskedFrames.back()[k] : 0.0f;
		}

		for (bool on : {true, false})
		{
			SCOPED_TRACE(on ? "switches on" : "switches off");
			GlCBCTProjector projector(*volume, *projections);
			projector.p_useMaskInputApply.setValue(on);
			projector.p_useMaskOutputApply.setValue(on);
			projector.p_useMaskInputApplyAdjoint.setValue(on);
			projector.p_useMaskOutputApplyAdjoint.setValue(on);

			// Backprojection first: the forward pass overwrites the frames.
			auto back = volume->clone();
			ASSERT_EQ(projector.applyAdjoint(*projections, *back), Status::Success);
			auto expectedBack = referenceBackward(*projections, *volume->get(0), on ? maskedFrames : frames);
			for (size_t k = 0; k < expectedBack.size(); ++k)
				expectedBack[k] = on && !inVolume(k) ? 0.0 : expectedBack[k];
			const auto gotBack = framesOf(*back);
			EXPECT_LT(relativeRms(gotBack, expectedBack), 1e-4) << "backward";
			if (on)
			{
				for (size_t k = 0; k < gotBack.size(); ++k)
					ASSERT_TRUE(inVolume(k) || gotBack[k] == 0.0) << k;
			}

			auto forward = projections->clone();
			ASSERT_EQ(projector.apply(*volume, *forward), Status::Success);
			auto expected = referenceForward(*projections, *volume->get(0), on ? masked : plain);
			for (size_t k = 0; k < expected.size(); ++k)
				expected[k] = on && !inFrame(k % (64 * 48)) ? 0.0 : expected[k];
			EXPECT_LT(relativeRms(framesOf(*forward), expected), 1e-4) << "forward";

			EXPECT_LT(adjointMismatch(projector, *projections, *volume), 2e-3);
		}
	}

	/// A mask without a GL form that asks for the pixel's value.
	class ValueThreshold : public Mask
	{
	public:
		std::uint8_t maskValue(const Eigen::Vector3i&, const float value[4]) const override { return value[0] > 0.5f ? 1 : 0; }
		bool requiresPixelValue() const override { return true; }
		bool isCompatible(const SharedImage*) const override { return true; }
	};

	// A volume mask that leaves out every voxel, of each kind without a GL form: nothing is
	// projected and nothing backprojected. A mask the passes cannot apply (no GL form, but it asks
	// for pixel values; or made for another size) fails the pass instead of being left out.
	TEST_F(GlCBCTProjectorIncludesTest, MasksThatExcludeEverythingLeaveNothingAndUnusableOnesFail)
	{
		auto volume = volumeSet(16, 2.0, [](const Eigen::Vector3d&) { return 1.0; });
		auto projections = wobblingFrames(3);
		const SharedImage& image = *volume->get(0);
		const struct
		{
			const char* name;
			std::shared_ptr<const Mask> mask;
			Status expected;
		} cases[] = {
		    {"no mask", nullptr, Status::Success},
		    {"empty cropping box", croppingMask(image, {16, 0, 0}, {0, 0, 0}, false), Status::Success},
		    {"inverted whole box", croppingMask(image, {0, 0, 0}, {0, 0, 0}, true), Status::Success},
		    {"pixel by pixel, all 0", std::make_shared<ExplicitMask>(image.descriptor().dimensions(), 0), Status::Success},
		    {"needs pixel values", std::make_shared<ValueThreshold>(), Status::Invalid},
		    {"another size", std::make_shared<ExplicitMask>(Eigen::Vector3i(8, 8, 8), 1), Status::Invalid},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.name);
			volume->setMask(0, c.mask);
			GlCBCTProjector projector(*volume, *projections);
			auto forward = projections->clone();
			Log::Capture log;
			ASSERT_EQ(projector.apply(*volume, *forward), c.expected);
			if (c.expected != Status::Success)
			{
				EXPECT_EQ(log.entries("CT.GlCBCTProjector", Log::Error).size(), 1u);
				EXPECT_EQ(projector.applyAdjoint(*projections, *volume->clone()), c.expected);
				continue;
			}
			const double projected = dot(*forward, *forward);
			if (!c.mask)
			{
				EXPECT_GT(projected, 1.0);
				continue;
			}
			EXPECT_EQ(projected, 0.0);
			auto back = volume->clone();
			ASSERT_EQ(projector.applyAdjoint(*projections, *back), Status::Success);
			EXPECT_EQ(dot(*back, *back), 0.0);
		}
	}

	/// The volume resampled on its own grid through an affine map of its image coordinates
	/// (trilinear, zero outside), in double precision.
	std::vector<float> resampled(const float* v, const Eigen::Matrix4d& map)
	{
		std::vector<float> out(size_t(kVolume) * kVolume * kVolume);
		auto at = [&](int x, int y, int z) {
			if (x < 0 || y < 0 || z < 0 || x >= kVolume || y >= kVolume || z >= kVolume)
				return 0.0;
			return double(v[(size_t(z) * kVolume + y) * kVolume + x]);
		};
		const double half = 0.5 * kVolume * kVoxel;
		for (int z = 0; z < kVolume; ++z)
			for (int y = 0; y < kVolume; ++y)
				for (int x = 0; x < kVolume; ++x)
				{
					const Eigen::Vector3d p = (Eigen::Vector3d(x, y, z) + Eigen::Vector3d::Constant(0.5)) * kVoxel - Eigen::Vector3d::Constant(half);
					const Eigen::Vector3d q = (map * p.homogeneous()).head<3>();
					const Eigen::Vector3d c = (q + Eigen::Vector3d::Constant(half)) / kVoxel - Eigen::Vector3d::Constant(0.5);
					const Eigen::Vector3d f = c.array().floor();
					const Eigen::Vector3d w = c - f;
					double sum = 0;
					for (int j = 0; j < 8; ++j)
					{
						const Eigen::Vector3i o(j & 1, (j >> 1) & 1, j >> 2);
						const double weight = (o.x() ? w.x() : 1 - w.x()) * (o.y() ? w.y() : 1 - w.y()) * (o.z() ? w.z() : 1 - w.z());
						sum += weight * at(int(f.x()) + o.x(), int(f.y()) + o.y(), int(f.z()) + o.z());
					}
					out[(size_t(z) * kVolume + y) * kVolume + x] = float(sum);
				}
		return out;
	}

	Eigen::Matrix4d affineMap()
	{
		Eigen::Affine3d a = Eigen::Translation3d(3.0, -2.0, 1.5) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()) * Eigen::Scaling(1.1, 0.95, 1.0);
		return a.matrix();
	}

	// An affine deformation of the volume: the forward pass equals the reference's projection of
	// the volume resampled through the map, the backprojection gathers through the inverse map,
	// and the pair stays adjoint up to the resampling.
	TEST_F(GlCBCTProjectorIncludesTest, DeformedVolumeProjectsAsItsResampledVolume)
	{
		auto volume = smoothVolume();
		auto projections = wobblingFrames();
		volume->setDeformation(std::make_shared<AffineDeformation>(affineMap()));
		GlCBCTProjector projector(*volume, *projections);
		const auto expected = referenceForward(*projections, *volume->get(0), resampled(values(*volume, 0), affineMap()));
		// Whole, and regrouped in slabs of one slice (each resampling its own voxels).
		for (const std::int64_t limit : {std::numeric_limits<std::int64_t>::max(), std::int64_t(0)})
		{
			projector.setSlabbedColumnsFrom(limit);
			ASSERT_EQ(projector.apply(*volume, *projections), Status::Success);
			EXPECT_LT(relativeRms(framesOf(*projections), expected), 1e-4) << "slabs below " << limit << " bytes";
		}
		EXPECT_LT(adjointMismatch(projector, *projections, *volume), 5e-3);
	}

	// A shift written as a free-form deformation (every control point moved alike) and as a dense
	// field projects and backprojects as the same shift written as an affine map: the includes of
	// both kinds in both passes, and the inversion of the backprojection's output deformation.
	TEST_F(GlCBCTProjectorIncludesTest, FieldDeformationsActAsTheAffineMapTheyHold)
	{
		const Eigen::Vector3d shift(3.0, -2.0, 1.5);
		auto reference = smoothVolume();
		reference->setDeformation(std::make_shared<AffineDeformation>(Eigen::Matrix4d(Eigen::Affine3d(Eigen::Translation3d(shift)).matrix())));
		auto ffd = std::make_shared<FreeFormDeformation>(*reference->get(0), Eigen::Vector3i(1, 1, 1));
		ASSERT_TRUE(ffd->setDisplacement(std::vector<Eigen::Vector3f>(8, shift.cast<float>())));
		std::shared_ptr<Deformation> dense = GlDenseDeformation::createFrom(*ffd, *reference->get(0));
		ASSERT_TRUE(dense);
		auto projections = wobblingFrames();
		GlCBCTProjector projector(*reference, *projections);
		ASSERT_EQ(projector.apply(*reference, *projections), Status::Success);
		const auto expectedForward = framesOf(*projections);
		auto expectedBack = reference->clone();
		ASSERT_EQ(projector.applyAdjoint(*projections, *expectedBack), Status::Success);
		const auto expectedVolume = framesOf(*expectedBack);
		for (const auto& [name, deformation] : {std::pair<const char*, std::shared_ptr<Deformation>>{"free-form", ffd}, {"dense", dense}})
		{
			SCOPED_TRACE(name);
			auto volume = smoothVolume();
			volume->setDeformation(deformation);
			auto frames = wobblingFrames();
			ASSERT_EQ(projector.apply(*volume, *frames), Status::Success);
			EXPECT_LT(relativeRms(framesOf(*frames), expectedForward), 1e-4);
			ASSERT_EQ(projector.applyAdjoint(*projections, *volume), Status::Success);
			EXPECT_LT(relativeRms(framesOf(*volume), expectedVolume), 1e-3);
		}
	}

	// A detector shift as the projections' deformation (the set shows at p what it stores at
	// p - 4 mm): the stored frames are the plain ones moved by two pixels, and the pair stays adjoint.
	TEST_F(GlCBCTProjectorIncludesTest, DeformedProjectionsAreStoredMoved)
	{
		auto volume = smoothVolume();
		auto plain = wobblingFrames();
		auto moved = wobblingFrames();
		moved->setDeformation(std::make_shared<AffineDeformation>(Eigen::Matrix4d(Eigen::Affine3d(Eigen::Translation3d(-4.0, 0.0, 0.0)).matrix())));
		GlCBCTProjector projector(*volume, *plain);
		ASSERT_EQ(projector.apply(*volume, *plain), Status::Success);
		ASSERT_EQ(projector.apply(*volume, *moved), Status::Success);
		double worst = 0, peak = 0;
		for (int i = 0; i < plain->size(); ++i)
			for (int y = 0; y < 48; ++y)
				for (int x = 0; x < 62; ++x)
				{
					worst = std::max<double>(worst, std::abs(values(*moved, i)[y * 64 + x] - values(*plain, i)[y * 64 + x + 2]));
					peak = std::max<double>(peak, std::abs(values(*plain, i)[y * 64 + x]));
				}
		EXPECT_LT(worst, 1e-4 * peak);
		EXPECT_LT(adjointMismatch(projector, *moved, *volume), 2e-3);
	}

	// A deformation that cannot be inverted is reported and left out: the backprojection into the
	// volume and the projection into the frames go on as if the sets had none.
	TEST_F(GlCBCTProjectorIncludesTest, DeformationsThatCannotBeInvertedAreLeftOut)
	{
		auto volume = smoothVolume();
		auto projections = wobblingFrames();
		fillSmooth(*projections, 5);
		GlCBCTProjector projector(*volume, *projections);
		auto plainBack = volume->clone();
		ASSERT_EQ(projector.applyAdjoint(*projections, *plainBack), Status::Success);
		auto plainForward = projections->clone();
		ASSERT_EQ(projector.apply(*volume, *plainForward), Status::Success);

		Eigen::Matrix4d flat = Eigen::Matrix4d::Identity();
		flat(2, 2) = 0.0;
		const auto singular = std::make_shared<AffineDeformation>(flat);
		auto back = volume->clone();
		back->setDeformation(singular);
		auto forward = projections->clone();
		forward->setDeformation(singular);
		Log::Capture capture;
		ASSERT_EQ(projector.applyAdjoint(*projections, *back), Status::Success);
		ASSERT_EQ(projector.apply(*volume, *forward), Status::Success);
		const auto entries = capture.entries("CT.GlCBCTProjector", 4);
		ASSERT_EQ(entries.size(), 2u);
		for (const auto& e : entries)
			EXPECT_EQ(e.message, "Unable to invert the volume deformation");
		EXPECT_EQ(framesOf(*back), framesOf(*plainBack));
		EXPECT_EQ(framesOf(*forward), framesOf(*plainForward));
	}

	/// The identity deformation, made to read `units` textures (of zero) as a displacement field
	/// would: it takes texture units beside the frames of a backprojection pass.
	class TexturedIdentity : public Deformation
	{
	public:
		explicit TexturedIdentity(int units)
			: m_units(units)
			, m_textures(size_t(units))
		{
			const float zero = 0.0f;
			glCreateTextures(GL_TEXTURE_2D, units, m_textures.data());
			for (unsigned texture : m_textures)
			{
				glTextureStorage2D(texture, 1, GL_R32F, 1, 1);
				glTextureSubImage2D(texture, 0, 0, 0, 1, 1, GL_RED, GL_FLOAT, &zero);
			}
		}
		~TexturedIdentity() override { glDeleteTextures(m_units, m_textures.data()); }

		Eigen::Vector3d transform(const Eigen::Vector3d& p) const override { return p; }
		int textureUnits() const override { return m_units; }
		std::string includeCode() const override
		{
			std::string sum;
			for (int k = 0; k < m_units; ++k)
				sum += " + texelFetch(deformTables[" + std::to_string(k) + "], ivec2(0), 0).x";
			return "uniform sampler2D deformTables[" + std::to_string(m_units) + "];\n" + "vec3 deformTransform(vec3 p)\n{\n\treturn p + vec3(0.0" + sum +
			       ");\n}\nfloat deformDeterminant(vec3 p)\n{\n\treturn 1.0;\n}\n";
		}
		bool setIncludeArguments(GL::Program& program, const std::string& name, const SharedImage*) override
		{
			const int first = program.reserveTextureUnits(m_units);
			std::vector<int> units;
			for (int k = 0; k < m_units; ++k)
			{
				glBindTextureUnit(GLuint(first + k), m_textures[size_t(k)]);
				units.push_back(first + k);
			}
			return program.setArgument(name + "Tables", units);
		}
		int setIncludeArguments(ImageMath::UniformSink&, const std::string&, const SharedImage*) const override { return 0; }

	private:
		int m_units;
		std::vector<unsigned> m_textures;
	};

	// Includes that read textures shrink the frames of a backprojection pass, so that a pass never
	// asks for more units than there are: with llvmpipe's own limits (where a full pass of frames
	// plus three more units would not link) and with injected ones (32/16: 40 frames take 11 per
	// pass, 4 passes).
	TEST_F(GlCBCTProjectorIncludesTest, IncludeTexturesShrinkTheFramesOfAPass)
	{
		constexpr unsigned glMaxCombined = 0x8B4D, glMaxFragment = 0x8872;
		auto volume = volumeSet(16, 3.0, smoothField(5, 48.0));
		Orbit o;
		o.width = o.height = 32;
		o.pixel = 4.0;
		struct Case
		{
			const char* name;
			int frames;
			std::optional<int> combined, fragment;
			int passes;
		};
		// With the driver's limits, one full pass of frames: the includes' units would overflow it.
		for (const Case& c : {Case{"driver limits", GlCBCTProjector::framesPerPass(1000), {}, {}, 2}, Case{"limits 32/16", 40, 32, 16, 4}})
		{
			SCOPED_TRACE(c.name);
			o.frames = c.frames;
			auto projections = projectionSet(o);
			fillSmooth(*projections, 9);
			GL::overrideInt(glMaxCombined, c.combined);
			GL::overrideInt(glMaxFragment, c.fragment);
			GlCBCTProjector projector(*volume, *projections);
			auto plain = volume->clone();
			ASSERT_EQ(projector.applyAdjoint(*projections, *plain), Status::Success);
			projections->setDeformation(std::make_shared<TexturedIdentity>(3));
			auto deformed = volume->clone();
			EXPECT_EQ(projector.applyAdjoint(*projections, *deformed), Status::Success);
			const int perPass = GlCBCTProjector::framesPerPass(c.frames, 3);
			EXPECT_EQ(perPass, std::min(c.frames, GlCBCTProjector::framesPerPass(c.frames) - 3));
			EXPECT_EQ(projector.lastBackprojectionPasses(), c.passes ? c.passes : (c.frames + perPass - 1) / perPass);
			const auto a = framesOf(*plain), b = framesOf(*deformed);
			for (size_t k = 0; k < a.size(); ++k)
				ASSERT_NEAR(b[k], a[k], 1e-5 * std::abs(a[k]) + 1e-6) << k;
			GL::overrideInt(glMaxCombined, std::nullopt);
			GL::overrideInt(glMaxFragment, std::nullopt);
		}
	}
}

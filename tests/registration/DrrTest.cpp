// DRR list, rendering and DRR masks of the GPU registration.
#include "data/PerFrameGeometry.h"
#include "host/gl/ImageTexture.h"
#include "host/core/LogCapture.h"
#include "host/lib/ExplicitMask.h"
#include "host/seg/IntensityMask.h"
#include "host/seg/MaskEditor.h"
#include "projectors/GlConeBeamForward.h"
#include "registration/DrrZeroMask.h"
#include "tests/registration/RegistrationFixtures.h"

#include <cstdint>

namespace Kestrion::CT::RegistrationTest
{
	using DrrTest = RegistrationFixture;

	// The renderer's own DRR for the shot's matrix, and the simulation's shot itself, are what the
	// registration must render when nothing moved.
	TEST_F(DrrTest, EachDrrIsTheRendererOutputForItsShot)
	{
		auto volume = phantom(32, 90.0);
		auto shots = simulateShots(*volume, 2, 48);
		ASSERT_TRUE(volume && shots);
		Gl2D3DRegistration reg(shots.get(), volume.get());
		ASSERT_TRUE(reg.renderer());
		reg.initDrr();
		for (int i = 0; i < 2; ++i)
		{
			SharedImageSet* drr = reg.computeDrr(i);
			ASSERT_TRUE(drr);
			EXPECT_EQ(drr, reg.drr(i));
			// The reference image comes from a renderer of its own on the volume's texture, past
			// the registration's masks and settings.
			GlConeBeamForward direct(*GL::currentTexture(*volume->get(0)));
			SharedImage out(ImageDescriptor(PixelType::Float, 48, 48));
			direct.compute(GL::currentTexture(out), GeometryUtils::matrixGlToImageTopLeft(*shots, i));
			// The renderer wrote to the texture, so the GL side is marked as the newer one before
			// the pixels are read.
			out.setDirtyGl();
			const std::vector<float> rendered = pixels(*drr->get(0));
			// Compared without tolerance: the registration has to make the same rendering call
			// with the same matrix, not merely a similar one.
			EXPECT_EQ(rendered, pixels(out)) << "shot " << i;
			EXPECT_EQ(rendered, pixels(*shots->get(i))) << "shot " << i;
		}
		// With an identity volume matrix the frame's matrix is used as it is.
		reg.p_useVolumeMatrix.setValue(true);
		reg.computeDrr(1);
		EXPECT_EQ(pixels(*reg.drr(1)->get(0)), pixels(*shots->get(1)));
		// A moved volume moves its DRR.
		Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
		moved(0, 3) = 8.0;
		// The volume matrix is still switched on from above, so the shift of 8 along x enters the
		// projection and the DRR no longer matches the shot.
		volume->setMatrixToWorld(moved);
		reg.computeDrr(1);
		EXPECT_NE(pixels(*reg.drr(1)->get(0)), pixels(*shots->get(1)));
	}

	TEST_F(DrrTest, SharedAndIndividualLayouts)
	{
		{
			// Three shots of one size can share a single DRR, so each index, and -1 for the
			// current shot, leads to the same set.
			auto shots = blankShots({{16, 16}, {16, 16}, {16, 16}});
			Gl2D3DRegistration reg(shots.get());
			EXPECT_FALSE(reg.p_multipleDRRs.value());
			reg.initDrr();
			ASSERT_TRUE(reg.drr(0));
			EXPECT_EQ(reg.drr(0), reg.drr(2));
			EXPECT_EQ(reg.drr(0), reg.drr(-1));
			EXPECT_EQ(reg.drrCount(), 1);
		}
		{
			// Three different sizes cannot share a DRR: the constructor itself switches to one per
			// shot.
			auto shots = blankShots({{16, 16}, {20, 16}, {16, 24}});
			// The capture starts before the registration is built, because the message comes from
			// its constructor.
			Log::Capture log(Log::Info);
			Gl2D3DRegistration reg(shots.get());
			EXPECT_TRUE(reg.p_multipleDRRs.value());
			EXPECT_EQ(log.entries("CT.Gl2D3DRegistration", Log::Info).size(), 1u);
			EXPECT_EQ(log.count("Enabling individual DRRs."), 1u);
			reg.initDrr();
			ASSERT_EQ(reg.drrCount(), 3);
			EXPECT_EQ(reg.similarityMeasures.size(), 3u);
			Selection second;
			second.setSingle(1);
			shots->setSelection(second);
			// -1 follows the selection: with shot 1 selected it gives the DRR that is 20 pixels
			// wide.
			EXPECT_EQ(reg.drr(-1), reg.drr(1));
			EXPECT_EQ(reg.drr(1)->get(0)->descriptor().width, 20);
			// An index without a DRR of its own gets none, not another shot's.
			EXPECT_EQ(reg.drr(5), nullptr);
			EXPECT_EQ(reg.drr(-2), nullptr);
		}
	}

	TEST_F(DrrTest, HalfResolutionKeepsTheDetectorExtent)
	{
		auto shots = blankShots({{1001, 800}});
		Gl2D3DRegistration reg(shots.get());
		reg.p_halfResolution.setValue(true);
		reg.initDrr();
		const ImageDescriptor& d = reg.drr(0)->get(0)->descriptor();
		EXPECT_EQ(d.width, 500);
		EXPECT_EQ(d.height, 400);
		// Halving 1001 pixels drops one, so the spacing makes up for it: 1001 * 0.5 / 500 = 1.001,
		// and 500 * 1.001 is again the full width of 500.5. The even height gives exactly 1.0.
		EXPECT_DOUBLE_EQ(d.spacing.x(), 1001 * 0.5 / 500);
		EXPECT_DOUBLE_EQ(d.spacing.y(), 800 * 0.5 / 400);
		EXPECT_EQ(d.pixelType, PixelType::Float);
	}

	TEST_F(DrrTest, LayoutChangesAnnounceEveryRemovedDrr)
	{
		auto shots = blankShots({{16, 16}, {18, 16}, {20, 16}, {22, 16}});
		// Declared before the registration, whose destructor also announces its DRRs: the
		// connected slot still writes to this vector then.
		std::vector<const SharedImageSet*> removed;
		Gl2D3DRegistration reg(shots.get());
		reg.initDrr();
		ASSERT_EQ(reg.drrCount(), 4);
		reg.signalDrrRemoved.connect([&](const SharedImageSet* set) { removed.push_back(set); });
		// Kept for its address only. The set may be gone after the layout change, so the pointer
		// is compared and never followed.
		const SharedImageSet* third = reg.drr(2);
		reg.p_multipleDRRs.setValue(false);
		// Going from four DRRs to one announces the three that are dropped, and the list of
		// measures shrinks with it.
		EXPECT_EQ(removed.size(), 3u);
		EXPECT_EQ(reg.drrCount(), 1);
		EXPECT_EQ(reg.similarityMeasures.size(), 1u);
		EXPECT_NE(std::find(removed.begin(), removed.end(), third), removed.end());

		// A shot of a new size gets a new DRR at the next initDrr; the announcement comes first.
		removed.clear();
		const SharedImageSet* before = reg.drr(0);
		// Nothing has changed since the last layout, so a repeated call keeps the same DRR and
		// announces nothing.
		reg.initDrr();
		EXPECT_TRUE(removed.empty());
		EXPECT_EQ(reg.drr(0), before);
		// The single DRR follows shot 0 to its new width of 30, although the other shots keep
		// widths of 18, 20 and 22.
		shots->replace(0, std::make_shared<SharedImage>(ImageDescriptor(PixelType::Float, 30, 30)));
		reg.initDrr();
		ASSERT_EQ(removed.size(), 1u);
		EXPECT_EQ(reg.drr(0)->get(0)->descriptor().width, 30);
	}

	TEST_F(DrrTest, DestructionAnnouncesTheDrrs)
	{
		auto shots = blankShots({{16, 16}, {18, 16}});
		int removed = 0;
		{
			Gl2D3DRegistration reg(shots.get());
			reg.initDrr();
			// The counter lives outside the inner block because the slot runs while the
			// registration is being destroyed at its end.
			reg.signalDrrRemoved.connect([&](const SharedImageSet* set) { removed += set ? 1 : 0; });
		}
		EXPECT_EQ(removed, 2);
	}

	/// Pixel types a shot can have, each with the element type of its zero mask.
	struct ZeroMaskCase
	{
		PixelType shot;
		PixelType element;
	};

	TEST_F(DrrTest, MaskTable)
	{
		auto shots = blankShots({{16, 16}});
		Gl2D3DRegistration reg(shots.get());
		reg.p_drrMode.setValue(Gl2D3DRegistration::Full);
		reg.initDrr();
		EXPECT_EQ(reg.drr(0)->mask(0), nullptr);

		// This shot has no mask, so the zero mask needs only the DRR's own value: an intensity
		// mask of type Float that excludes 0.
		reg.setDrrZeroMask(true, 0);
		// A raw pointer into the mask that the DRR holds; it is not used again once p_drrMask is
		// cleared.
		const auto* intensity = dynamic_cast<const IntensityMask*>(reg.drr(0)->mask(0).get());
		ASSERT_TRUE(intensity);
		EXPECT_EQ(intensity->pixelType(), PixelType::Float);
		EXPECT_EQ(intensity->intensity(), 0.0);
		// The measure compares through the new mask.
		EXPECT_EQ(reg.similarityMeasures[0]->mask1(), reg.drr(0)->mask(0));

		// Clearing the setting takes the mask off the DRR at once, without another initDrr().
		reg.p_drrMask.setValue(false);
		EXPECT_EQ(reg.drr(0)->mask(0), nullptr);

		// The element type equals the shot's type except in the last row, where half floats are
		// compared as Float.
		const std::vector<ZeroMaskCase> cases = {{PixelType::Byte, PixelType::Byte}, {PixelType::UByte, PixelType::UByte}, {PixelType::Short, PixelType::Short},
			{PixelType::UShort, PixelType::UShort}, {PixelType::Int, PixelType::Int}, {PixelType::UInt, PixelType::UInt}, {PixelType::Float, PixelType::Float},
			{PixelType::Double, PixelType::Double}, {PixelType::HFloat, PixelType::Float}};
		for (const ZeroMaskCase& c : cases)
		{
			auto typed = blankShots({{16, 16}}, c.shot);
			auto shotMask = std::make_shared<ExplicitMask>(Eigen::Vector3i(16, 16, 1), std::uint8_t(1));
			typed->setMask(0, shotMask);
			Gl2D3DRegistration r(typed.get());
			r.p_drrMode.setValue(Gl2D3DRegistration::Full);
			// Lets the shot's own mask take part, so the result is a projection zero mask around
			// it and not the plain intensity mask seen above.
			r.p_projMask.setValue(true);
			r.initDrr();
			r.setDrrZeroMask(true, 0);
			// Holding the old mask keeps its address taken, so a rebuilt mask could not pass the
			// comparison below by chance.
			const std::shared_ptr<const Mask> mask = r.drr(0)->mask(0);
			const auto* zero = dynamic_cast<const ProjectionZeroMaskBase*>(mask.get());
			ASSERT_TRUE(zero) << int(c.shot);
			EXPECT_EQ(zero->elementType(), c.element);
			EXPECT_EQ(zero->shotMask(), shotMask.get());
			r.setDrrZeroMask(true, 0);
			EXPECT_EQ(r.drr(0)->mask(0), mask) << "an equivalent mask is kept";
		}
		// 0x1407 names no element type: no zero mask is made for it.
		EXPECT_EQ(makeProjectionZeroMask(PixelType(0x1407), std::make_shared<ExplicitMask>(Eigen::Vector3i(4, 4, 1))), nullptr);
		EXPECT_FALSE(projectionZeroMaskElementType(PixelType(0x1407)));
	}

	TEST_F(DrrTest, ZeroMaskAdmitsNonZeroPixelsInsideTheShotMask)
	{
		auto shotMask = std::make_shared<ExplicitMask>(Eigen::Vector3i(4, 4, 1), std::uint8_t(1));
		// One hole in an otherwise full mask, to separate the two conditions: a pixel counts if
		// the shot mask admits it and its value is not zero.
		shotMask->setValue(Eigen::Vector3i(1, 1, 0), 0);
		for (PixelType type : {PixelType::UShort, PixelType::Float, PixelType::Byte})
		{
			auto mask = makeProjectionZeroMask(type, shotMask);
			ASSERT_TRUE(mask);
			const float five[4] = {5, 0, 0, 0}, zero[4] = {0, 0, 0, 0}, small[4] = {0.25f, 0, 0, 0};
			EXPECT_NE(mask->maskValue(Eigen::Vector3i(0, 0, 0), five), 0);
			EXPECT_EQ(mask->maskValue(Eigen::Vector3i(0, 0, 0), zero), 0);
			// The value 5 would pass, but the hole at (1, 1) excludes it.
			EXPECT_EQ(mask->maskValue(Eigen::Vector3i(1, 1, 0), five), 0);
			// Integer shots see 0.25 as their own element, 0; float shots keep it.
			EXPECT_EQ(mask->maskValue(Eigen::Vector3i(0, 0, 0), small) != 0, type == PixelType::Float) << int(type);
		}
		const IntensityMask intensity(PixelType::Float, 0.0);
		// 1e-30 is still not zero: the comparison is exact and has no tolerance.
		const float zero[4] = {0, 0, 0, 0}, one[4] = {1e-30f, 0, 0, 0};
		EXPECT_EQ(intensity.maskValue(Eigen::Vector3i::Zero(), zero), 0);
		EXPECT_EQ(intensity.maskValue(Eigen::Vector3i::Zero(), one), 1);
	}

	TEST_F(DrrTest, IsoRenderRestoresGeometryAndRendererSettings)
	{
		auto volume = phantom(32, 90.0);
		auto shots = simulateShots(*volume, 2, 32);
		ASSERT_TRUE(volume && shots);
		ConeBeamMetadata& metadata = *ConeBeamMetadata::get(*shots);
		// A value other than the usual 1, so that a renderer scale left over from the render below
		// would show.
		metadata.p_globalScaling.setValue(2.0);
		Gl2D3DRegistration reg(shots.get(), volume.get());
		reg.initDrr();
		// A copy, so that it keeps the matrix from before the render.
		const Eigen::Matrix4d before = metadata.geometry().isoMatrix();
		Eigen::Matrix4d iso = before;
		iso(0, 3) += 10.0;
		// The matrix passed here holds for this one render; the metadata's geometry must have its
		// own again afterwards.
		ASSERT_TRUE(reg.computeDrr(0, iso, true));
		EXPECT_TRUE(metadata.geometry().isoMatrix().isApprox(before, 1e-12));
		// The renderer is back at the scale from the metadata, 2, and at an i0 of 0, whatever the
		// intensity render used in between.
		EXPECT_EQ(reg.renderer()->scale, 2.0);
		EXPECT_EQ(reg.renderer()->i0, 0.0);
		// The opposite convention renders intensities: every pixel of a line-integral set's DRR
		// is then exp(-integral) <= 1.
		for (float v : pixels(*reg.drr(0)->get(0)))
			EXPECT_LE(v, 1.0f);
	}
}

namespace Kestrion::CT::RegistrationTest
{
	// Box masks of the mask editor: in texture coordinates on the shot, then in the DRR's zero
	// mask (Full) or in the render itself (Masked: nothing is rendered outside the box).
	TEST_F(DrrTest, EditorBoxMasksTheShotAndItsDrr)
	{
		auto volume = phantom(32, 90.0);
		auto shots = simulateShots(*volume, 2, 32);
		ASSERT_TRUE(volume && shots);
		MaskEditor editor(*shots);
		EXPECT_TRUE(editor.setMaskMode(0));
		// On 32 pixels, 0.25 to 0.75 covers 8 to 23 in x and y. Pixel centres decide: 7.5 / 32 =
		// 0.234 is outside, 8.5 / 32 = 0.266 inside, and at the other end 23.5 / 32 = 0.734 is
		// inside, 24.5 / 32 = 0.766 outside.
		editor.p_min.setValue(Eigen::Vector3d(0.25, 0.25, 0.0));
		editor.p_max.setValue(Eigen::Vector3d(0.75, 0.75, 1.0));
		ASSERT_TRUE(editor.setMaskType(MaskEditor::Box, -1));
		std::shared_ptr<const Mask> box = editor.mask(0);
		ASSERT_TRUE(box);
		int inside = 0;
		for (int y = 0; y < 32; ++y)
			for (int x = 0; x < 32; ++x)
				inside += box->maskValue(Eigen::Vector3i(x, y, 0), nullptr) ? 1 : 0;
		EXPECT_EQ(inside, 16 * 16);
		EXPECT_EQ(box->maskValue(Eigen::Vector3i(7, 16, 0), nullptr), 0);
		EXPECT_EQ(box->maskValue(Eigen::Vector3i(8, 16, 0), nullptr), 1);

		Gl2D3DRegistration reg(shots.get(), volume.get());
		reg.initDrr();
		const std::vector<float> shot = pixels(*shots->get(0));
		// The DRR mode is left at its default, in which the box limits the render itself.
		const std::vector<float> masked = pixels(*reg.computeDrr(0)->get(0));
		for (int y = 0; y < 32; ++y)
			for (int x = 0; x < 32; ++x)
			{
				// The pixels are stored row by row, 32 to a row.
				const size_t i = size_t(y * 32 + x);
				if (box->maskValue(Eigen::Vector3i(x, y, 0), nullptr))
				{
					// The geometry has not moved since the simulation, so inside the box the
					// render repeats the shot exactly.
					EXPECT_EQ(masked[i], shot[i]) << x << ", " << y;
				}
				else
				{
					EXPECT_EQ(masked[i], 0.0f) << x << ", " << y;
				}
			}

		// From here the box acts through the DRR's zero mask instead of the render.
		reg.p_drrMode.setValue(Gl2D3DRegistration::Full);
		reg.p_projMask.setValue(true);
		reg.setDrrZeroMask(true, 0);
		// The zero mask has to be built around this very box object, not around an equal copy.
		EXPECT_TRUE(isProjectionZeroMask(reg.drr(0)->mask(0).get(), PixelType::Float, box.get()));

		// Moving a corner moves the box; removing it leaves the shot without mask.
		editor.p_max.setValue(Eigen::Vector3d(1.0, 1.0, 1.0));
		// The old box is still held here, so a different address proves that the editor made a new
		// mask and did not alter the shared one.
		EXPECT_NE(editor.mask(0), box);
		// The last pixel's centre, 31.5 / 32 = 0.984, now lies inside the box.
		EXPECT_EQ(editor.mask(0)->maskValue(Eigen::Vector3i(31, 31, 0), nullptr), 1);
		// An unknown mask type is refused, and so is shot 7 of a set of two; only the valid call
		// after them removes the mask.
		EXPECT_FALSE(editor.setMaskType(5, 0));
		EXPECT_FALSE(editor.setMaskType(MaskEditor::NoMask, 7));
		ASSERT_TRUE(editor.setMaskType(MaskEditor::NoMask, 0));
		EXPECT_EQ(editor.mask(0), nullptr);
	}
}

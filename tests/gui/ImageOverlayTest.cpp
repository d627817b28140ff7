// A 2D view draws its image and its overlays through one projection: a frame with non-unit
// spacing, an off-centre origin and an in-plane rotation, one bright pixel, and annotations at
// that pixel's world position land on it in the picture, flipped or not, and a click there maps
// back to the same world position.
#include "host/gui/GlAnnotations.h"
#include "host/gui/GlViews.h"
#include "host/gui/Interactive.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/Manipulators.h"
#include "host/gui/OffscreenRenderer.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/support/GlContext.h"

#include <Eigen/Geometry>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace Kestrion::Test
{
	namespace
	{
		constexpr int kOverlaySize = 128;
		const Eigen::Vector3d kBright(29, 8, 0); // pixel indices of the bright pixel

		/// Centroid (window pixels, pixel centres at +0.5) of the pixels that pass, and their count.
		std::pair<Eigen::Vector2d, int> centroid(const QImage& image, const std::function<bool(QRgb)>& pass)
		{
			Eigen::Vector2d sum = Eigen::Vector2d::Zero();
			int n = 0;
			for (int y = 0; y < image.height(); ++y)
				for (int x = 0; x < image.width(); ++x)
					if (pass(image.pixel(x, y)))
						sum += Eigen::Vector2d(x + 0.5, y + 0.5), ++n;
			return {n ? Eigen::Vector2d(sum / n) : Eigen::Vector2d::Constant(NAN), n};
		}

		bool bright(QRgb p) { return qRed(p) > 100 && qGreen(p) > 100 && qBlue(p) > 100; }
		bool isGreen(QRgb p) { return qGreen(p) > 150 && qRed(p) < 100 && qBlue(p) < 100; }

		class ImageOverlay : public GlTest
		{
		protected:
			void SetUp() override
			{
				GlTest::SetUp();
				ImageDescriptor descriptor(PixelType::Float, 40, 30);
				descriptor.spacing = Eigen::Vector3d(0.5, 0.8, 1.0);
				auto mem = MemImage::create(descriptor);
				mem->setValueAt(descriptor.index(std::int64_t(kBright.x()), std::int64_t(kBright.y()), 0), 1000.0);
				auto image = std::make_shared<SharedImage>(std::move(mem));
				Eigen::Affine3d toWorld = Eigen::Translation3d(12.0, -7.0, 3.0) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ());
				image->setMatrixToWorld(toWorld.matrix());
				world = image->descriptorWorld().pixelToWorld(kBright);
				set.add(image);
				options = std::make_unique<DisplayOptions2d>(set);
				widget.sliceView().slice().setData({{&set, options.get()}});
				// A hidden widget gets its size at show(); the view is given the picture's size.
				setViewport(*widget.glView(), Eigen::Vector4i(0, 0, kOverlaySize, kOverlaySize));
			}

			QImage render() { return renderer.render(*widget.glView(), kOverlaySize, kOverlaySize); }

			SharedImageSet set;
			std::unique_ptr<DisplayOptions2d> options;
			ImageView2D widget;
			OffscreenRenderer renderer;
			Eigen::Vector3d world;
		};
	}

	TEST_F(ImageOverlay, AnnotationsAndClicksLandOnTheImagePixelAtTheirWorldPosition)
	{
		// Window pixels per millimetre: the 20 x 24 mm frame fills the square view's height.
		const double scale = kOverlaySize / 24.0;
		for (const bool flip : {false, true})
		{
			SCOPED_TRACE(flip ? "flipped" : "upright");
			widget.setFlip(flip);
			const auto [spot, spotPixels] = centroid(render(), bright);
			ASSERT_GT(spotPixels, 0);
			// Flipping mirrors the image top to bottom about the view's centre.
			const double rowFromTop = (kBright.y() + 0.5) * 0.8 + (kOverlaySize / scale - 24.0) / 2;
			EXPECT_NEAR(spot.y(), (flip ? 24.0 - rowFromTop : rowFromTop) * scale, 1.0);

			const Eigen::Vector3d projected = widget.project(world);
			EXPECT_NEAR(projected.x(), spot.x(), 1.0);
			EXPECT_NEAR(projected.y(), spot.y(), 1.0);

			GlPoint point(world);
			point.setColor(Eigen::Vector4d(0, 1, 0, 1));
			point.setPointSize(3.0);
			widget.glView()->addObject(&point);
			const auto [dot, dotPixels] = centroid(render(), isGreen);
			widget.glView()->removeObject(&point);
			ASSERT_GT(dotPixels, 0);
			EXPECT_LE((dot - spot).norm(), 1.0) << dot.transpose() << " vs " << spot.transpose();

			// A 1.2 mm bead circle: a ring of that radius in window pixels about the spot.
			GlCircle circle;
			circle.setCenter(world);
			circle.setRadius(1.2);
			circle.setColor(Eigen::Vector4d(0, 1, 0, 1));
			widget.glView()->addObject(&circle);
			const QImage ring = render();
			widget.glView()->removeObject(&circle);
			int ringPixels = 0;
			double nearest = 1e9, farthest = 0.0;
			for (int y = 0; y < kOverlaySize; ++y)
				for (int x = 0; x < kOverlaySize; ++x)
					if (isGreen(ring.pixel(x, y)))
					{
						const double r = (Eigen::Vector2d(x + 0.5, y + 0.5) - spot).norm();
						nearest = std::min(nearest, r), farthest = std::max(farthest, r), ++ringPixels;
					}
			ASSERT_GT(ringPixels, 0);
			EXPECT_GT(nearest, 1.2 * scale - 1.5);
			EXPECT_LT(farthest, 1.2 * scale + 1.5);

			// A click on the spot places a point at the bright pixel's world position.
			auto* placed = new GlPoint;
			auto* manipulator = new PointBasedAnnotationManipulator(*placed);
			Interactive<GlPoint, PointBasedAnnotationManipulator> wrapper(placed, manipulator, true);
			widget.glView()->addObject(&wrapper);
			manipulator->setPlacementMode(true, false);
			const QPoint click(int(std::floor(spot.x())), int(std::floor(spot.y())));
			QTest::mouseClick(&widget, Qt::LeftButton, Qt::NoModifier, click);
			widget.glView()->removeObject(&wrapper);
			ASSERT_TRUE(placed->point());
			// Within a window pixel of the spot, in the image plane.
			EXPECT_LE((*placed->point() - world).head<2>().norm(), 1.5 / scale) << placed->point()->transpose();
			EXPECT_NEAR(placed->point()->z(), world.z(), 1e-6);
			const Eigen::Vector3d back = widget.unproject(Eigen::Vector3d(projected.x(), projected.y(), projected.z()));
			EXPECT_LE((back - world).norm(), 1e-6);
		}
		expectNoGlError("image overlay");
	}

	TEST_F(ImageOverlay, AnExplicitViewStateDrawsTheImageAndItsOverlaysAlike)
	{
		// Twice the fitted scale, the bright pixel at the view's centre.
		render();
		GL::ViewState state = widget.glView()->viewState();
		state.projection.topLeftCorner<2, 2>() *= 2.0;
		const Eigen::Vector4d clip = state.projection * state.modelView * world.homogeneous();
		state.projection(0, 3) -= clip.x(), state.projection(1, 3) -= clip.y();
		widget.glView()->setViewState(state);
		EXPECT_FALSE(widget.sliceView().fitsImage());

		GlPoint point(world);
		point.setColor(Eigen::Vector4d(0, 1, 0, 1));
		point.setPointSize(3.0);
		const auto [spot, spotPixels] = centroid(render(), bright);
		ASSERT_GT(spotPixels, 0);
		EXPECT_LE((spot - Eigen::Vector2d(kOverlaySize / 2.0, kOverlaySize / 2.0)).norm(), 1.0) << spot.transpose();
		widget.glView()->addObject(&point);
		const auto [dot, dotPixels] = centroid(render(), isGreen);
		widget.glView()->removeObject(&point);
		ASSERT_GT(dotPixels, 0);
		EXPECT_LE((dot - spot).norm(), 1.0);
		// The state set stays: the renderer and the viewport leave its matrices alone.
		EXPECT_TRUE(widget.glView()->viewState().projection.isApprox(state.projection));
		expectNoGlError("explicit view state");
	}
}

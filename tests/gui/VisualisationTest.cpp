/*
 * Checks how cone-beam scan geometry is turned into lines, strips and pixels, first as plain
 * numbers and then in rendered pictures. The first two tests need no drawing: they compare vertex
 * counts, colours and lengths of the computed annotations and the placement of image strips. The
 * Visualisation tests share a fixture holding an image set, a view and an offscreen renderer. They
 * write a render mode into the set's display options, draw, and look for typical colours at
 * positions that pixel() computes with the view's own matrix. The last test draws two triangle
 * strips in one indexed call.
 */
#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/DetectorDataComponent.h"
#include "data/DetectorPropertiesDataComponent.h"
#include "geometry/PointProjection.h"
#include "gui/ConeBeamGeometryVisualisation.h"
#include "gui/ProjectedFrameGeometry.h"
#include "host/gl/IndexBuffer.h"
#include "host/gui/GlDrawing.h"
#include "host/gui/GlViews.h"
#include "host/gui/OffscreenRenderer.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/support/GlContext.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace Kestrion::Test
{
	using CT::ConeBeamDisplayOptions;
	using CT::ConeBeamGeometryVisualisation;
	namespace PFG = CT::ProjectedFrameGeometry;

	namespace
	{
		// Edge length of the square picture. The viewport, the rendered image and the mapping in
		// pixel() must share it, or the looked-up pixels would not match what was drawn.
		constexpr int kVisualisationSize = 256;

		/// The world corners of the detector of frame i through the set's own backprojection, in
		/// the order (0, 0), (0, 1), (1, 1), (1, 0) of normalised detector coordinates.
		std::array<Eigen::Vector3d, 4> frameCorners(const SharedImageSet& set, int i)
		{
			// A ray runs from the source (start) to the detector (end), so the ends of the four
			// rays are the corners. The ring order makes consecutive corners share an edge, which
			// edgeMidpoints() relies on.
			const auto rays = CT::Utils::backproject(set, i, {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, ImageMath::TextureCoordinates);
			return {rays.at(0).end(), rays.at(1).end(), rays.at(2).end(), rays.at(3).end()};
		}

		// The colour tests leave margins for blending and keep the classes apart: white needs all
		// channels above 235, while pale cyan needs red between 101 and 159.
		bool isWhite(QRgb p) { return qRed(p) > 235 && qGreen(p) > 235 && qBlue(p) > 235; }
		bool isPaleCyan(QRgb p) { return qRed(p) > 100 && qRed(p) < 160 && qGreen(p) > 230 && qBlue(p) > 230; }
		bool isYellow(QRgb p) { return qRed(p) > 235 && qGreen(p) > 235 && qBlue(p) < 40; }
		// Equal channels strictly between 20 and 235 leave out both the black background and white
		// lines, so a match stands for image content.
		bool isGrey(QRgb p) { return qRed(p) > 20 && qRed(p) < 235 && qRed(p) == qGreen(p) && qGreen(p) == qBlue(p); }

		int countMatching(const QImage& image, const std::function<bool(QRgb)>& test)
		{
			// The bool result adds 0 or 1 per pixel.
			int n = 0;
			for (int y = 0; y < image.height(); ++y)
				for (int x = 0; x < image.width(); ++x)
					n += test(image.pixel(x, y));
			return n;
		}

		/// Whether a pixel within one pixel of the point passes the test.
		bool nearMatching(const QImage& image, const Eigen::Vector2d& p, const std::function<bool(QRgb)>& test)
		{
			for (int dy = -1; dy <= 1; ++dy)
				for (int dx = -1; dx <= 1; ++dx)
				{
					// floor rather than a plain cast, which would round -0.4 up to pixel 0 instead
					// of down to -1.
					const int x = int(std::floor(p.x())) + dx, y = int(std::floor(p.y())) + dy;
					// Neighbours outside the picture are skipped, so a point well off the picture
					// gives false. A negative check therefore says something only for points that
					// are in view.
					if (x >= 0 && y >= 0 && x < image.width() && y < image.height() && test(image.pixel(x, y)))
						return true;
				}
			return false;
		}

		class Visualisation : public GlTest
		{
		protected:
			void SetUp() override
			{
				GlTest::SetUp();
				// 36 frames, so that frames 0, 9 and 18 are a quarter of the set apart. The
				// expected counts below (36 sources, 36 * 16 vertices) follow from this number.
				set = circularSet(36, 16, 12);
				// Looking down the rotation axis, a little tilted towards frame 0's detector so that
				// detectors show their faces.
				const Eigen::Vector3d s0 = source(0), s9 = source(9), s18 = source(18);
				// The normal of the plane through three sources. They must not lie on one line, or
				// the cross product would be zero.
				const Eigen::Vector3d axis = (s9 - s0).cross(s18 - s0).normalized();
				const Eigen::Vector3d centre = (s0 + s18) / 2;
				const auto c = frameCorners(*set, 0);
				const Eigen::Vector3d towards = ((c[0] + c[2]) / 2 - centre).normalized();
				view.setViewState(GL::ViewState(Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), Eigen::Vector4i(0, 0, kVisualisationSize, kVisualisationSize)));
				// The eye stands 3000 mm from the centre. With the two directions perpendicular,
				// 0.35 tilts it by atan(0.35), about 19 degrees, from the axis.
				view.setCamera(centre + 3000.0 * (axis + 0.35 * towards).normalized(), centre, towards.cross(axis));
			}

			Eigen::Vector3d source(int i) const
			{
				// The ray through the detector's centre is used, but only its start matters here.
				return CT::Utils::backproject(*set, i, {{0.5, 0.5}}, ImageMath::TextureCoordinates).at(0).start();
			}

			/// Window position (x right, y down) of a world point in the rendered picture.
			Eigen::Vector2d pixel(const Eigen::Vector3d& world) const
			{
				const Eigen::Vector4d clip = view.worldToClip() * Eigen::Vector4d(world.x(), world.y(), world.z(), 1.0);
				// Dividing by w gives coordinates from -1 to 1. The y axis is flipped because
				// image rows count downwards: y = 1 lands on row 0, y = 0 on row 128.
				return {(clip.x() / clip.w() + 1.0) * 0.5 * kVisualisationSize, (1.0 - clip.y() / clip.w()) * 0.5 * kVisualisationSize};
			}

			std::vector<Eigen::Vector2d> edgeMidpoints(int frame) const
			{
				const auto c = frameCorners(*set, frame);
				// Midpoints are taken in the world and projected afterwards. Under perspective the
				// middle between two projected corners would be a different point, though still on
				// the edge.
				return {pixel((c[0] + c[1]) / 2), pixel((c[1] + c[2]) / 2), pixel((c[2] + c[3]) / 2), pixel((c[3] + c[0]) / 2)};
			}

			QImage render(ConeBeamDisplayOptions::RenderMode3d mode)
			{
				// The mode goes into the set's options and not to the visualisation, so these
				// tests also depend on the drawing reading it from there.
				ConeBeamDisplayOptions::get(set->components(), *set).p_renderMode3d.setValue(mode);
				return renderer.render(view, kVisualisationSize, kVisualisationSize);
			}

			std::unique_ptr<SharedImageSet> set;
			GlVolumeView view;
			OffscreenRenderer renderer;
		};
	}

	TEST(ProjectedFrameGeometry, LinesAndStripsOfEachDetectorKind)
	{
		auto legacy = circularSet(4, 16, 12);
		auto perFrame = circularSet(4, 16, 12);
		CT::Utils::getConeBeamMetadata(*perFrame)->syncToModernGeometry();
		auto cylinder = circularSet(4, 16, 12);
		CT::Utils::getConeBeamMetadata(*cylinder)->syncToModernGeometry();
		CT::Utils::createCurvedDetectorDataComponent(*cylinder).p_curvature.setValue(CT::DetectorPropertiesDataComponent::CYLINDRICAL);
		// A reference into the metadata of `legacy`, which therefore has to live as long as the
		// cases below use it.
		const CT::ConeBeamGeometry& bare = CT::Utils::getConeBeamMetadata(*legacy)->geometry();

		struct Case
		{
			const char* name;
			SharedImageSet* set;
			// Null where the projection has to come from the set's per-frame data; the "bare
			// legacy" case is the reverse, with a geometry and no set.
			const CT::ConeBeamGeometry* geometry;
			bool fan;
			// A flat detector takes 16 vertices. The cylinder's 8 strips take 44, which is 4 more
			// for each of the 7 further strips, and the fan beam's source segment adds 2.
			size_t vertices;
			size_t quads;
		};
		for (const Case& c : {Case{"legacy set", legacy.get(), &bare, false, 16, 1}, Case{"flat per-frame", perFrame.get(), nullptr, false, 16, 1},
							  Case{"cylindrical", cylinder.get(), nullptr, false, 44, 8}, Case{"bare legacy", nullptr, &bare, false, 16, 1},
							  Case{"fan beam", legacy.get(), &bare, true, 18, 1}})
		{
			SCOPED_TRACE(c.name);
			for (int frame : {0, 1})
			{
				Eigen::Matrix4d M;
				bool focus = false;
				double width = 0, height = 0;
				const auto pair = PFG::setupProjection(c.set, c.geometry, 4, frame, M, focus, width, height);
				ASSERT_FALSE(M.hasNaN());
				// Frame 0 is the focus frame of a set. Without a set there is no focus frame.
				EXPECT_EQ(focus, c.set && frame == 0);
				const auto a = PFG::computeAnnotations(M, width, height, focus, c.fan, pair);
				// Must stop the test on failure, since the result is dereferenced from here on.
				ASSERT_TRUE(a);
				EXPECT_EQ(a->vertices.size(), c.vertices);
				EXPECT_EQ(a->colors.size(), c.vertices);
				EXPECT_EQ(a->quads.size(), c.quads);
				const Eigen::Vector3f detector = focus ? PFG::focusDetectorColor : PFG::detectorColor;
				for (int v = 0; v < 4; ++v)
					EXPECT_EQ(a->colors[size_t(v)], detector);
				EXPECT_EQ(a->colors.back(), detector);
				// Ray (or source segment) lines start yellow at the source.
				EXPECT_EQ(a->colors[4], PFG::sourceColor);
				// In a fan beam the first line after the detector's four vertices is the source
				// segment, with both ends in the source colour. Otherwise it is a ray ending on
				// the detector.
				EXPECT_EQ(a->colors[5], c.fan ? PFG::sourceColor : detector);
				if (c.set && c.set != cylinder.get())
				{
					// A flat detector is the 300 x 200 mm rectangle at 1000 mm from the source.
					const Eigen::Vector3d& c0 = a->vertices[0];
					const Eigen::Vector3d& c1 = a->vertices[1];
					EXPECT_NEAR((c1 - c0).norm(), 200.0, 1e-6);
					EXPECT_NEAR(a->detectorHeight, 200.0, 1e-6);
					// Quad corners come in triangle strip order, so 0 to 2 runs along the width
					// and 0 to 3 is the diagonal.
					EXPECT_NEAR((a->quads[0][2] - a->quads[0][0]).norm(), 300.0, 1e-6);
					if (!c.fan)
					{
						// The middle of the diagonal is the detector's centre. Vertex 4 is the
						// source point only when no source segment takes its place, hence the
						// condition.
						const Eigen::Vector3d centre = (a->quads[0][0] + a->quads[0][3]) / 2;
						EXPECT_NEAR((centre - a->vertices[4]).norm(), 1000.0, 1e-6);
					}
				}
			}
		}
	}

	TEST(ProjectedFrameGeometry, StripsLayTheirPartOfTheImageOntoTheDetector)
	{
		const double ex = 16.0, ey = 12.0;
		// One strip stands for a flat detector, eight for a curved one; the first and last strip
		// cover both ends.
		for (int n : {1, 8})
			for (int k : {0, n - 1})
			{
				// A flat strip of a 160 x 60 mm detector in the plane z = 500.
				const double u0 = -80.0 + 160.0 * k / n, u1 = u0 + 160.0 / n;
				const PFG::Quad q{Eigen::Vector3d(u0, -30, 500), Eigen::Vector3d(u0, 30, 500), Eigen::Vector3d(u1, -30, 500), Eigen::Vector3d(u1, 30, 500)};
				const auto p = PFG::stripPlacement(q, k, n, 60.0, ex, ey);
				// For n = 8 and k = 7 the centre is (7.5 / 8 - 0.5) * 16 = 7 and halfX is 1. The
				// strip shows 6 to 8 of the image, which the model must lay onto u = 60 to 80 mm.
				EXPECT_DOUBLE_EQ(p.translationX, ((k + 0.5) / n - 0.5) * ex);
				EXPECT_DOUBLE_EQ(p.halfX, ex / (2.0 * n));
				EXPECT_DOUBLE_EQ(p.halfY, ey / 2.0);
				// The strip's part of the image, from its left to its right edge, lands on the quad.
				const Eigen::Vector4d first = p.model * Eigen::Vector4d(p.translationX - p.halfX, -p.halfY, 0, 1);
				const Eigen::Vector4d last = p.model * Eigen::Vector4d(p.translationX + p.halfX, p.halfY, 0, 1);
				// The first three components are compared without dividing by w, so the model
				// matrix has to be affine. Opposite corners check both directions at once.
				EXPECT_LT((first.head<3>() - q[0]).norm(), 1e-9);
				EXPECT_LT((last.head<3>() - q[3]).norm(), 1e-9);
			}
	}

	TEST_F(Visualisation, OutlineDrawsTheFocusFrameWhiteAndNoOtherFrame)
	{
		ConeBeamGeometryVisualisation visualisation(*set);
		view.addObject(&visualisation);
		const QImage outline = render(ConeBeamDisplayOptions::Outline);
		for (const auto& p : edgeMidpoints(0))
			EXPECT_TRUE(nearMatching(outline, p, isWhite)) << p.transpose();
		for (const auto& p : edgeMidpoints(9))
			EXPECT_FALSE(nearMatching(outline, p, isPaleCyan)) << p.transpose();
		EXPECT_EQ(countMatching(outline, isPaleCyan), 0);
		// The sources of all frames are drawn although only one detector is outlined.
		EXPECT_EQ(visualisation.lastSourceCount(), 36u);

		// Every frame now: the neighbours' edges may lie in front of the focus frame's.
		const QImage trajectory = render(ConeBeamDisplayOptions::Trajectory);
		for (const auto& p : edgeMidpoints(0))
			EXPECT_TRUE(nearMatching(trajectory, p, [](QRgb c) { return isWhite(c) || isPaleCyan(c); })) << p.transpose();
		EXPECT_GT(countMatching(trajectory, isWhite), 50);
		for (const auto& p : edgeMidpoints(9))
			EXPECT_TRUE(nearMatching(trajectory, p, isPaleCyan)) << p.transpose();
		// Grey would mean that image content was drawn, which this mode leaves out.
		EXPECT_EQ(countMatching(trajectory, isGrey), 0);
		EXPECT_EQ(visualisation.lastLineVertexCount(), 36u * 16u);
	}

	TEST_F(Visualisation, ImagesOffAndSourcesFollowTheModeAndLeaveTheDepthTestAsFound)
	{
		ConeBeamGeometryVisualisation visualisation(*set);
		view.addObject(&visualisation);
		for (bool depthBefore : {false, true})
		{
			// Both starting states are tried, as drawing has to restore the one it found rather
			// than a fixed one.
			depthBefore ? glEnable(GL_DEPTH_TEST) : glDisable(GL_DEPTH_TEST);
			for (auto mode : {ConeBeamDisplayOptions::Off, ConeBeamDisplayOptions::Outline, ConeBeamDisplayOptions::Trajectory, ConeBeamDisplayOptions::Images,
							  ConeBeamDisplayOptions::Everything})
			{
				render(mode);
				EXPECT_EQ(bool(glIsEnabled(GL_DEPTH_TEST)), depthBefore) << mode;
			}
		}
		// The loop ends with the depth test on; the pictures below are taken with it off.
		glDisable(GL_DEPTH_TEST);

		const QImage off = render(ConeBeamDisplayOptions::Off);
		// The background is black, so a single non-zero channel counts as something drawn.
		EXPECT_EQ(countMatching(off, [](QRgb p) { return qRed(p) || qGreen(p) || qBlue(p); }), 0);

		const QImage images = render(ConeBeamDisplayOptions::Images);
		EXPECT_EQ(countMatching(images, isPaleCyan), 0);
		EXPECT_GT(countMatching(images, isGrey), 100);
		EXPECT_GT(countMatching(images, isYellow), 36);
		// The focus frame's image lies on its detector: its centre shows image pixels.
		const auto c = frameCorners(*set, 0);
		EXPECT_TRUE(nearMatching(images, pixel((c[0] + c[2]) / 2), isGrey));

		// Changes the set's metadata in place. The next render has to pick it up without the
		// visualisation being built again.
		CT::Utils::getConeBeamMetadata(*set)->geometry().useFanBeam = true;
		const QImage fan = render(ConeBeamDisplayOptions::Images);
		EXPECT_EQ(countMatching(fan, isYellow), 0);
		EXPECT_EQ(visualisation.lastSourceCount(), 0u);
	}

	TEST_F(Visualisation, FirstDrawWithoutOptionsAddsThemWithTheModeItDrew)
	{
		ConeBeamGeometryVisualisation visualisation(*set);
		view.addObject(&visualisation);
		// The plain component lookup is used because it can report that no options exist. For the
		// same reason this test calls the renderer directly: the fixture's render() would write a
		// mode first.
		ASSERT_EQ(set->components().get<ConeBeamDisplayOptions>(), nullptr);
		visualisation.setRenderMode(ConeBeamDisplayOptions::Outline);
		EXPECT_EQ(set->components().get<ConeBeamDisplayOptions>(), nullptr);
		// The second call replaces the first while there are still no options, so the first draw
		// must store Trajectory and not Outline.
		visualisation.setRenderMode(ConeBeamDisplayOptions::Trajectory);
		renderer.render(view, kVisualisationSize, kVisualisationSize);
		EXPECT_EQ(visualisation.lastLineVertexCount(), 36u * 16u);
		ASSERT_NE(set->components().get<ConeBeamDisplayOptions>(), nullptr);
		EXPECT_EQ(set->components().get<ConeBeamDisplayOptions>()->p_renderMode3d.value(), ConeBeamDisplayOptions::Trajectory);
		// The next repaint draws the same: the view does not switch to one frame by itself.
		renderer.render(view, kVisualisationSize, kVisualisationSize);
		EXPECT_EQ(visualisation.lastLineVertexCount(), 36u * 16u);
		// The bounds hold every frame also when the mode draws only the focus frame.
		const Geometry::AlignedBox all = visualisation.bounds();
		visualisation.setRenderMode(ConeBeamDisplayOptions::Outline);
		const Geometry::AlignedBox outline = visualisation.bounds();
		EXPECT_TRUE(outline.min.isApprox(all.min) && outline.max.isApprox(all.max));
		// Sources 0, 9, 18 and 27, a quarter of the set apart, reach the box's extent in different
		// directions. The tolerance allows for rounding.
		for (int i = 0; i < 36; i += 9)
		{
			const Eigen::Vector3d s = source(i);
			EXPECT_TRUE((s.array() >= all.min.array() - 1e-6).all() && (s.array() <= all.max.array() + 1e-6).all()) << i;
		}

		// Without a set only Off and Trajectory exist.
		ConeBeamGeometryVisualisation bare(CT::Utils::getConeBeamMetadata(*set)->geometry(), 36);
		// A mode that needs images falls back to Trajectory here.
		bare.setRenderMode(ConeBeamDisplayOptions::Image);
		EXPECT_EQ(bare.renderMode(), ConeBeamDisplayOptions::Trajectory);
		bare.setRenderMode(ConeBeamDisplayOptions::Off);
		EXPECT_EQ(bare.renderMode(), ConeBeamDisplayOptions::Off);
	}

	TEST_F(Visualisation, FramesWithoutGeometryAreLeftOutOfDrawingAndBounds)
	{
		// Gives the frames their own detector records, which are then removed or spoilt one by
		// one.
		CT::Utils::getConeBeamMetadata(*set)->syncToModernGeometry();
		ConeBeamGeometryVisualisation visualisation(*set);
		view.addObject(&visualisation);
		const Geometry::AlignedBox full = visualisation.bounds();
		ASSERT_FALSE(full.isEmpty());
		// Frame 3 loses its detector record, frame 4 gets a matrix of NaN.
		auto& components = set->mutableComponents(3);
		components.remove(components.get<CT::DetectorDataComponent>());
		set->mutableComponents(4).get<CT::DetectorDataComponent>()->p_matrixWorldToDetector.setValue(Eigen::Matrix4d::Constant(std::nan("")));
		render(ConeBeamDisplayOptions::Trajectory);
		// Two of the 36 frames drop out, which leaves 34 * 16 = 544 vertices.
		EXPECT_EQ(visualisation.lastLineVertexCount(), 34u * 16u);
		EXPECT_EQ(visualisation.lastSourceCount(), 34u);
		const Geometry::AlignedBox box = visualisation.bounds();
		// One NaN corner taken into the box could spoil its limits, so the frame has to be skipped
		// here as well as in drawing.
		EXPECT_TRUE(box.min.allFinite() && box.max.allFinite());
		EXPECT_FALSE(box.isEmpty());
	}

	TEST_F(Visualisation, OneUploadAndOneDrawCallForAllLines)
	{
		ConeBeamGeometryVisualisation visualisation(*set);
		ConeBeamDisplayOptions::get(set->components(), *set).p_renderMode3d.setValue(ConeBeamDisplayOptions::Trajectory);
		// The counter runs on across draws, so only the difference over this one draw() counts.
		const long before = GL::vertexColorDrawCount();
		visualisation.draw(view);
		EXPECT_EQ(GL::vertexColorDrawCount() - before, 1);
	}
}

namespace Kestrion::Test
{
	namespace
	{
		/// Two quads as triangle strips in one indexed draw, in normalised device coordinates.
		class TwoStrips : public GlObject
		{
		public:
			explicit TwoStrips(bool restart)
				: m_restart(restart)
			{
			}
			void draw(GlView&) override
			{
				GL::VertexBuffer vertices;
				vertices.setData(std::vector<Eigen::Vector3d>{{-0.9, -0.5, 0}, {-0.9, 0.5, 0}, {-0.3, -0.5, 0}, {-0.3, 0.5, 0},
															  {0.3, -0.5, 0}, {0.3, 0.5, 0}, {0.9, -0.5, 0}, {0.9, 0.5, 0}});
				GL::IndexBuffer indices;
				// Four indices make one quad of two triangles. 0xFFFF, the largest 16-bit index,
				// lies far beyond the eight vertices and so is free to serve as separator.
				indices.setData(std::vector<std::uint16_t>{0, 1, 2, 3, 0xFFFF, 4, 5, 6, 7});
				if (m_restart)
					indices.setPrimitiveRestartIndex(0xFFFF);
				indices.draw(vertices, GL_TRIANGLE_STRIP);
			}

		private:
			bool m_restart;
		};

		// Gives the test the set-up of GlTest without building the image set of the other fixture.
		class IndexedDrawing : public GlTest
		{
		};
	}

	TEST_F(IndexedDrawing, PrimitiveRestartSeparatesStripsInOneDraw)
	{
		OffscreenRenderer renderer;
		GlVolumeView view;
		// With identity matrices the vertices of TwoStrips are already clip coordinates.
		view.setViewState(GL::ViewState(Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), Eigen::Vector4i(0, 0, 64, 64)));
		auto lit = [](QRgb p) { return qRed(p) > 200; };
		TwoStrips separate(true);
		view.addObject(&separate);
		const QImage picture = renderer.render(view, 64, 64);
		// Quad centres at x = -0.6 and 0.6 (pixels 13 and 51); the gap between them at x = 0.
		EXPECT_TRUE(lit(picture.pixel(13, 32)));
		EXPECT_TRUE(lit(picture.pixel(51, 32)));
		// Without the restart the strip would run on from the first quad to the second and fill
		// this gap, which spans x = -0.3 to 0.3, about pixels 22 to 41.
		EXPECT_FALSE(lit(picture.pixel(32, 32)));
		// The draw has to switch the restart off again, or the state would carry over into later
		// indexed draws in the same context.
		EXPECT_FALSE(glIsEnabled(GL_PRIMITIVE_RESTART));
	}
}

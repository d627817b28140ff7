// The host's annotations, manipulators, annotation model, interactive wrappers, plots and view
// interactions: what the annotations hold, their drawing read back against a CPU projection of
// their points, the events manipulators send, placement by a click in a view, and the camera
// of the 3D interaction.
#include "frame/sdk/Tensor.h"
#include "host/gui/AnnotationModel.h"
#include "host/gui/GlAnnotations.h"
#include "host/gui/GlViews.h"
#include "host/gui/Interactive.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/Manipulators.h"
#include "host/gui/OffscreenRenderer.h"
#include "host/gui/Plots.h"
#include "host/gui/ViewInteraction.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/support/GlContext.h"

#include <Eigen/Geometry>
#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace Kestrion::Test
{
	namespace
	{
		// Side in pixels of the square viewport and of the pictures that render() makes. pixel()
		// scales by this value too, so its positions only fit pictures of this size; a test that
		// renders at another size has to project with that size itself.
		constexpr int kAnnotationViewSize = 96;

		/// Records the kinds of events and the interaction state they came with.
		class Recorder : public ManipulatorListener
		{
		public:
			// The state is read from the manipulator during the call, because it is back to
			// another value once the operation ends. The event is recorded before the hook runs,
			// so a hook that removes this listener still leaves that event counted.
			void onManipulatorEvent(Manipulator* manipulator, void* event) override
			{
				// The event arrives as an untyped pointer and is read as a ManipulatorEvent. A
				// null event is recorded as -1, so it still shows up in the comparison of the
				// kinds.
				kinds.push_back(event ? static_cast<ManipulatorEvent*>(event)->kind : -1);
				states.push_back(manipulator->interactionState());
				if (onEvent)
					onEvent();
			}
			std::vector<int> kinds;
			std::vector<int> states;
			std::function<void()> onEvent;
		};

		// Each channel may differ by at most 29, which absorbs rounding and blending. The colours
		// told apart in these tests lie further from each other: grey 51 against grey 102, or 64
		// against 128 in the blended lines.
		bool isColor(QRgb p, const Eigen::Vector3i& c) { return std::abs(qRed(p) - c[0]) < 30 && std::abs(qGreen(p) - c[1]) < 30 && std::abs(qBlue(p) - c[2]) < 30; }

		/// Whether a pixel within one pixel of the window point has the colour.
		bool nearColour(const QImage& image, const Eigen::Vector2d& p, const Eigen::Vector3i& color)
		{
			// The nine pixels around the point allow for the rounding between the CPU projection
			// and the rasterised line. A negative check is therefore stricter than it looks: the
			// colour must be absent from all nine.
			for (int dy = -1; dy <= 1; ++dy)
				for (int dx = -1; dx <= 1; ++dx)
				{
					// floor gives the pixel that contains the position: 30.5 lies in pixel 30. A
					// plain cast would round towards zero and put -0.5 into pixel 0 instead of
					// outside the picture.
					const int x = int(std::floor(p.x())) + dx, y = int(std::floor(p.y())) + dy;
					// Neighbours beyond the border are skipped, as the image may not be read
					// there. A point that projects well outside the picture thus yields false,
					// which also satisfies an EXPECT_FALSE, so expected empty points should be
					// chosen inside the view.
					if (x >= 0 && y >= 0 && x < image.width() && y < image.height() && isColor(image.pixel(x, y), color))
						return true;
				}
			return false;
		}

		int countColour(const QImage& image, const Eigen::Vector3i& color)
		{
			int n = 0;
			for (int y = 0; y < image.height(); ++y)
				for (int x = 0; x < image.width(); ++x)
					n += isColor(image.pixel(x, y), color);
			return n;
		}

		// Fixture for the tests that compare a rendered picture with positions projected on the
		// CPU. Its view and renderer are made anew for each test, so a camera changed in one test
		// does not reach the next.
		class Drawing : public GlTest
		{
		protected:
			void SetUp() override
			{
				GlTest::SetUp();
				view.setViewState(GL::ViewState(Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), Eigen::Vector4i(0, 0, kAnnotationViewSize, kAnnotationViewSize)));
				// A perspective camera looking at the origin from an oblique direction.
				view.setCamera(Eigen::Vector3d(300, -200, 250), Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
			}

			/// Window position (x right, y down) of a world point, computed on the CPU.
			Eigen::Vector2d pixel(const Eigen::Vector3d& world) const
			{
				// Division by w turns clip coordinates into -1 to 1, which is then scaled to the
				// picture. y is mirrored because clip y grows upwards and image rows grow
				// downwards: (0, 0) becomes (48, 48) and (-1, 1) becomes (0, 0). The point has to
				// lie in front of the camera, where w is positive.
				const Eigen::Vector4d clip = view.worldToClip() * world.homogeneous();
				return {(clip.x() / clip.w() + 1.0) * 0.5 * kAnnotationViewSize, (1.0 - clip.y() / clip.w()) * 0.5 * kAnnotationViewSize};
			}

			// Draws the object alone: it is in the view only for the duration of the call, so
			// consecutive calls give independent pictures. The object stays the caller's.
			QImage render(GlObject& object)
			{
				view.addObject(&object);
				const QImage picture = renderer.render(view, kAnnotationViewSize, kAnnotationViewSize);
				// The view outlives the local objects of a test, so an object left in it would be
				// a dangling pointer once the test body ends.
				view.removeObject(&object);
				return picture;
			}

			GlVolumeView view;
			OffscreenRenderer renderer;
		};
	}

	TEST(GlAnnotations, HoldTheirPointsEdgesAndAxes)
	{
		GlPoint point;
		EXPECT_FALSE(point.point());
		EXPECT_FALSE(point.isComplete());
		int changes = 0;
		auto c = point.signalPointsChanged.connect([&] { ++changes; });
		// A point annotation takes one position. Of the two given here the first is kept, and the
		// whole call announces a single change.
		point.setPoints({Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, 5, 6)});
		ASSERT_TRUE(point.point());
		EXPECT_EQ(*point.point(), Eigen::Vector3d(1, 2, 3));
		EXPECT_EQ(point.points().size(), 1u);
		EXPECT_EQ(changes, 1);

		GlPolyLine poly;
		poly.setPoints({Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY()});
		EXPECT_EQ(poly.points().size(), 3u);
		// Each segment contributes its own two vertices, so three points make two segments and 4
		// vertices. Closing adds the segment from the last point to the first, which gives 6.
		EXPECT_EQ(poly.lineVertices(GlVolumeView()).size(), 4u);
		poly.setClosed(true);
		EXPECT_EQ(poly.lineVertices(GlVolumeView()).size(), 6u);

		GlCircle circle;
		// Parallel axes span no plane and are refused, whatever their lengths.
		EXPECT_FALSE(circle.setAxes(Eigen::Vector3d::UnitX(), Eigen::Vector3d(2, 0, 0)));
		// These axes are neither of unit length nor perpendicular, but they span a plane and are
		// accepted. The ring is still round with radius 5 below, so the axes must be made
		// orthonormal before the radius is applied; used as given they would produce an ellipse.
		ASSERT_TRUE(circle.setAxes(Eigen::Vector3d(0, 0, 2), Eigen::Vector3d(0, 1, 1)));
		circle.setCenter(Eigen::Vector3d(1, 1, 1));
		circle.setRadius(5.0);
		const auto ring = circle.lineVertices();
		EXPECT_EQ(ring.size(), size_t(2 * GlCircle::segments));
		for (const auto& v : ring)
		{
			EXPECT_NEAR((v - circle.center()).norm(), 5.0, 1e-12);
			EXPECT_NEAR(v.x(), 1.0, 1e-12); // the plane of the axes z and y
		}

		GlBox box;
		int boxChanges = 0;
		auto b = box.signalChanged.connect([&] { ++boxChanges; });
		box.setCenter(Eigen::Vector3d(10, 0, 0));
		// Setting the same centre again is not a change and must not signal. Of the calls on this
		// box only the first centre, the valid extent and the valid axes count, which makes the 3
		// expected below.
		box.setCenter(Eigen::Vector3d(10, 0, 0));
		EXPECT_TRUE(box.setExtent(Eigen::Vector3d(2, 4, 6)));
		EXPECT_FALSE(box.setExtent(Eigen::Vector3d(-1, 4, 6)));
		EXPECT_FALSE(box.setExtent(Eigen::Vector3d(NAN, 4, 6)));
		// A zero matrix has no directions to normalise and is refused, while the scaled rotation
		// that follows is accepted and stored with unit axes.
		EXPECT_FALSE(box.setAxes(Eigen::Matrix3d::Zero()));
		const Eigen::Matrix3d turn = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
		EXPECT_TRUE(box.setAxes(2.0 * turn));
		EXPECT_EQ(boxChanges, 3);
		EXPECT_TRUE(box.axes().isApprox(turn, 1e-12));
		box.updateMesh();
		// Twelve edges: four along each axis, each as long as the box's edge on that axis.
		ASSERT_EQ(box.edges().size(), 24u);
		// Counts the edges parallel to each box axis. Vertices come in pairs, so the loop steps by
		// two. An edge d is parallel to an axis exactly when its projection on that unit axis is
		// as long as d itself; the absolute value accepts either direction.
		std::array<int, 3> along{0, 0, 0};
		for (size_t e = 0; e < 24; e += 2)
		{
			const Eigen::Vector3d d = box.edges()[e + 1] - box.edges()[e];
			for (int axis = 0; axis < 3; ++axis)
				if (std::abs(std::abs(d.dot(turn.col(axis))) - d.norm()) < 1e-9)
				{
					EXPECT_NEAR(d.norm(), box.extent()[axis], 1e-9);
					++along[size_t(axis)];
				}
		}
		EXPECT_EQ(along, (std::array<int, 3>{4, 4, 4}));
		// The bounds of a turned box are larger than its extent, but the box is symmetric about
		// its centre, so their midpoint is the centre for any orientation.
		const auto bounds = box.bounds();
		EXPECT_TRUE(((bounds.min + bounds.max) / 2).isApprox(Eigen::Vector3d(10, 0, 0), 1e-12));
	}

	TEST_F(Drawing, EveryKindDrawsWhereTheCpuProjectsIt)
	{
		// No colour is set on the annotations, so this is the one they must draw in by default.
		const Eigen::Vector3i yellow(255, 255, 0);
		GlLine line;
		line.setPoints({Eigen::Vector3d(-40, -30, 0), Eigen::Vector3d(40, 30, 10)});
		GlArrow arrow;
		arrow.setPoints({Eigen::Vector3d(-40, 0, 0), Eigen::Vector3d(40, 0, 0)});
		arrow.setHeadLength(0.3);
		GlPolyLine poly;
		poly.setPoints({Eigen::Vector3d(-40, -40, 0), Eigen::Vector3d(40, -40, 0), Eigen::Vector3d(40, 40, 0)});
		GlCircle circle;
		circle.setRadius(40.0);
		GlBox box;
		box.setExtent(Eigen::Vector3d(60, 80, 40));
		box.setAxes(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()).toRotationMatrix());
		// The edges are read below for their midpoints, before anything is drawn, so the mesh has
		// to be brought up to date with the new extent and axes here.
		box.updateMesh();
		GlPoint point(Eigen::Vector3d(20, 10, 5));
		point.setPointSize(5.0);

		// One annotation with world points that must show its colour (drawn) and world points that
		// must not have it within one pixel (empty).
		struct Case
		{
			const char* name;
			GlAnnotation* annotation;
			std::vector<Eigen::Vector3d> drawn;
			std::vector<Eigen::Vector3d> empty;
		};
		std::vector<Eigen::Vector3d> boxMidpoints;
		for (size_t e = 0; e < box.edges().size(); e += 2)
			boxMidpoints.push_back((box.edges()[e] + box.edges()[e + 1]) / 2);
		// Eight points spread over the ring at 45 degrees, all turned by 0.05 radians off the
		// axes. The first is about (39.95, 2.0, 0).
		std::vector<Eigen::Vector3d> circlePoints;
		for (int k = 0; k < 8; ++k)
			circlePoints.emplace_back(40.0 * std::cos(k * M_PI / 4 + 0.05), 40.0 * std::sin(k * M_PI / 4 + 0.05), 0.0);
		// The arrow's head strokes, in the plane facing the viewer.
		const auto head = arrow.lineVertices(view);
		// The vertices are read in pairs: 2-3 and 4-5 are the head strokes, whose midpoints the
		// arrow case samples. They depend on the viewing direction, so they are computed with the
		// same camera that renders the picture.
		ASSERT_EQ(head.size(), 6u);
		// The empty points are placed where a likely mistake would draw. For the open poly-line, a
		// closing segment from (40, 40, 0) back to (-40, -40, 0) would run through the origin; for
		// the circle, a filled disc would cover its centre.
		const Case cases[] = {
			{"line", &line, {Eigen::Vector3d(0, 0, 5), Eigen::Vector3d(-20, -15, 2.5)}, {Eigen::Vector3d(0, 30, 0)}},
			{"arrow", &arrow, {Eigen::Vector3d(0, 0, 0), (head[2] + head[3]) / 2, (head[4] + head[5]) / 2}, {Eigen::Vector3d(0, 30, 0)}},
			{"poly-line", &poly, {Eigen::Vector3d(0, -40, 0), Eigen::Vector3d(40, 0, 0)}, {Eigen::Vector3d(-40, 0, 0), Eigen::Vector3d(0, 0, 0)}},
			{"circle", &circle, circlePoints, {Eigen::Vector3d::Zero()}},
			{"box", &box, boxMidpoints, {}},
			{"point", &point, {Eigen::Vector3d(20, 10, 5)}, {Eigen::Vector3d(-20, -10, 5)}},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const QImage picture = render(*c.annotation);
			ASSERT_FALSE(picture.isNull());
			for (const auto& p : c.drawn)
				EXPECT_TRUE(nearColour(picture, pixel(p), yellow)) << p.transpose();
			for (const auto& p : c.empty)
				EXPECT_FALSE(nearColour(picture, pixel(p), yellow)) << p.transpose();
			// The hidden annotation must leave no yellow pixel anywhere, not just at the sampled
			// points.
			c.annotation->setVisible(false);
			EXPECT_EQ(countColour(render(*c.annotation), yellow), 0);
			// The line and the point are drawn again after the loop and have to be visible there.
			c.annotation->setVisible(true);
		}
		// Colour and alpha: half-transparent red over black.
		line.setColor(Eigen::Vector4d(1, 0, 0, 1));
		line.setAlpha(0.5);
		// Half of 255 is 127.5, compared as 128. Opaque red would be 127 away and fail, so this
		// check shows that the alpha takes effect.
		EXPECT_TRUE(nearColour(render(line), pixel(Eigen::Vector3d(0, 0, 5)), Eigen::Vector3i(128, 0, 0)));
		// A cross of 9 pixels instead of a square point.
		point.setShowPointsAsCrosses(true);
		// The arms reach 4.5 pixels from the centre, so 3.5 to the right lies on an arm. The
		// diagonal offset (3.5, 3.5) lies between the arms but would be inside a filled square of
		// this size, which tells the two styles apart.
		point.setPointSize(9.0);
		const QImage cross = render(point);
		const Eigen::Vector2d centre = pixel(Eigen::Vector3d(20, 10, 5));
		EXPECT_TRUE(nearColour(cross, centre + Eigen::Vector2d(3.5, 0), yellow));
		EXPECT_FALSE(nearColour(cross, centre + Eigen::Vector2d(3.5, 3.5), yellow));
		expectNoGlError("annotations");
	}

	// The view matrix is the model-view matrix a view draws with: setting it moves the camera and
	// keeps the view's projection, through later resizes too, as the CPU projection says. No view
	// blends independently of the drawing order: two translucent lines over each other blend as
	// "over" in the order they are drawn.
	TEST_F(Drawing, TheViewMatrixPlacesTheCameraAndTranslucentObjectsBlendInDrawingOrder)
	{
		// A second view serves only to produce a model-view matrix for another camera position.
		// Its matrix is then handed to the view under test.
		GlVolumeView other;
		other.setViewState(view.viewState());
		other.setCamera(Eigen::Vector3d(-260, 180, 140), Eigen::Vector3d(10, 5, 0), Eigen::Vector3d::UnitZ());
		const Eigen::Matrix4d camera = other.viewState().modelView;
		const Eigen::Matrix4d projection = view.viewState().projection;
		// Guards the test itself: if both cameras were alike, setting the matrix would change
		// nothing and the checks that follow would hold without proving anything.
		ASSERT_GT((camera - view.matrix()).norm(), 0.1);
		view.setMatrix(camera);
		EXPECT_EQ(view.matrix(), camera);
		EXPECT_EQ(view.viewState().projection, projection);

		const Eigen::Vector3i yellow(255, 255, 0);
		GlLine line;
		line.setPoints({Eigen::Vector3d(-40, -30, 0), Eigen::Vector3d(40, 30, 10)});
		// Projects with the matrices captured above instead of asking the view, so a view that
		// lost its camera or its projection would not agree with it. The size is a parameter
		// because one picture is rendered at twice the usual size.
		const auto window = [&](const Eigen::Vector3d& world, int size) {
			const Eigen::Vector4d clip = projection * camera * world.homogeneous();
			return Eigen::Vector2d((clip.x() / clip.w() + 1.0) * 0.5 * size, (1.0 - clip.y() / clip.w()) * 0.5 * size);
		};
		const QImage picture = render(line);
		for (double t : {0.2, 0.5, 0.8})
			EXPECT_TRUE(nearColour(picture, window(Eigen::Vector3d(-40 + 80 * t, -30 + 60 * t, 10 * t), kAnnotationViewSize), yellow)) << t;
		// Drawn at another size the camera stays; the projection follows the aspect as before.
		view.addObject(&line);
		// Both picture sizes are square, so the aspect ratio stays 1 and the captured projection
		// remains valid for this picture. render() cannot be used as it has a fixed size.
		const QImage wide = renderer.render(view, 2 * kAnnotationViewSize, 2 * kAnnotationViewSize);
		view.removeObject(&line);
		EXPECT_EQ(view.matrix(), camera);
		EXPECT_TRUE(nearColour(wide, window(Eigen::Vector3d(0, 0, 5), 2 * kAnnotationViewSize), yellow));

		const GlSliceView slice;
		for (const GlView* kind : std::initializer_list<const GlView*>{&view, &other, &slice})
			EXPECT_EQ(kind->orderIndependentTransparency(), nullptr);
		GlLine across, along;
		across.setPoints({Eigen::Vector3d(-40, 0, 5), Eigen::Vector3d(40, 0, 5)});
		along.setPoints({Eigen::Vector3d(0, -40, 5), Eigen::Vector3d(0, 40, 5)});
		across.setColor(Eigen::Vector4d(1, 0, 0, 1));
		along.setColor(Eigen::Vector4d(0, 1, 0, 1));
		for (GlLine* l : {&across, &along})
			l->setAlpha(0.5);
		// Both lines pass through (0, 0, 5) at the same depth, so neither is in front and only the
		// drawing order decides the blended colour there.
		const Eigen::Vector2d crossing = window(Eigen::Vector3d(0, 0, 5), kAnnotationViewSize);
		for (bool redFirst : {true, false})
		{
			SCOPED_TRACE(redFirst ? "red drawn first" : "green drawn first");
			view.addObject(redFirst ? &across : &along);
			view.addObject(redFirst ? &along : &across);
			const QImage blended = renderer.render(view, kAnnotationViewSize, kAnnotationViewSize);
			// Both lines leave the view so that the next round can add them in the opposite order.
			view.removeObject(&across);
			view.removeObject(&along);
			// Over black: the first line leaves half its colour, the second takes half of what is there.
			const Eigen::Vector3d first = (redFirst ? Eigen::Vector3d(255, 0, 0) : Eigen::Vector3d(0, 255, 0)) * 0.5;
			const Eigen::Vector3d second = (redFirst ? Eigen::Vector3d(0, 255, 0) : Eigen::Vector3d(255, 0, 0)) * 0.5;
			// With red first, half of 127.5 red stays below 127.5 green, which rounds to (64, 128,
			// 0); with green first it is (128, 64, 0). The two results differ by 64 in red and
			// green, more than the tolerance, so a wrong order fails.
			const Eigen::Vector3d over = second + 0.5 * first;
			EXPECT_TRUE(nearColour(blended, crossing, over.array().round().cast<int>().matrix())) << over.transpose();
		}
		expectNoGlError("view matrix");
	}

	TEST(Manipulators, PlacementMovesAndRemovalReachTheirListenersOnce)
	{
		GlLine line;
		PointBasedAnnotationManipulator manipulator(line);
		Recorder recorder;
		manipulator.addListener(&recorder);
		// The same listener is added twice on purpose. The lists of kinds expected below hold each
		// event once, so the second registration must have no effect.
		manipulator.addListener(&recorder);
		int placed = 0;
		auto c = manipulator.signalPointPlaced.connect([&] { ++placed; });

		// Points are only accepted in placement mode, and a refused point must not be counted in
		// placed.
		EXPECT_FALSE(manipulator.placePoint(Eigen::Vector3d::Zero()));
		manipulator.setPlacementMode(true, false);
		EXPECT_EQ(manipulator.interactionState(), Manipulator::Placing);
		EXPECT_FALSE(manipulator.placePoint(Eigen::Vector3d(NAN, 0, 0)));
		EXPECT_TRUE(manipulator.placePoint(Eigen::Vector3d(1, 0, 0)));
		// A line needs two points. The first one raises signalPointPlaced but sends no listener
		// event; the second completes the line, sends Placed once and switches placement mode off.
		// That is why placed is 2 while only one kind is recorded.
		EXPECT_TRUE(recorder.kinds.empty());
		EXPECT_TRUE(manipulator.placePoint(Eigen::Vector3d(2, 0, 0)));
		EXPECT_FALSE(manipulator.placementMode());
		EXPECT_EQ(placed, 2);
		EXPECT_EQ(recorder.kinds, std::vector<int>{ManipulatorEvent::Placed});
		EXPECT_EQ(line.points().size(), 2u);

		recorder.kinds.clear();
		// With two points the valid indices are 0 and 1. The refused move sends nothing, so only
		// the events of the next one are recorded: a move from code is reported like a complete
		// drag, Moved and then Released.
		EXPECT_FALSE(manipulator.movePoint(2, Eigen::Vector3d::Zero()));
		EXPECT_TRUE(manipulator.movePoint(1, Eigen::Vector3d(5, 0, 0)));
		EXPECT_EQ(line.points()[1], Eigen::Vector3d(5, 0, 0));
		EXPECT_EQ(recorder.kinds, (std::vector<int>{ManipulatorEvent::Moved, ManipulatorEvent::Released}));

		// Removal: Moved while the state reads Removing; the points go afterwards.
		recorder.kinds.clear();
		recorder.states.clear();
		// The hook looks at the line from inside the event, where listeners must still find the
		// points that are about to go. It stays installed, so the later placement and move on this
		// line have to show two points as well.
		recorder.onEvent = [&] { EXPECT_EQ(line.points().size(), 2u); };
		manipulator.remove();
		EXPECT_EQ(recorder.kinds, std::vector<int>{ManipulatorEvent::Moved});
		EXPECT_EQ(recorder.states, std::vector<int>{Manipulator::Removing});
		EXPECT_TRUE(line.points().empty());
		EXPECT_EQ(manipulator.interactionState(), Manipulator::Idle);

		// Switching placement on may drop the points; a listener may leave while it is told.
		line.setPoints({Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX()});
		manipulator.setPlacementMode(true, true);
		EXPECT_TRUE(line.points().empty());
		Recorder leaving;
		// The recorder unregisters itself while the manipulator is going through its listeners. It
		// gets the Placed event of this placement and nothing from the move after it, hence
		// exactly one kind.
		leaving.onEvent = [&] { manipulator.removeListener(&leaving); };
		manipulator.addListener(&leaving);
		EXPECT_TRUE(manipulator.placePoints({Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitY()}));
		manipulator.movePoint(0, Eigen::Vector3d::UnitZ());
		EXPECT_EQ(leaving.kinds.size(), 1u);

		// Poly-lines take any number of points: placing a list ends placement once.
		GlPolyLine poly;
		PointBasedAnnotationManipulator polyManipulator(poly);
		Recorder polyRecorder;
		polyManipulator.addListener(&polyRecorder);
		polyManipulator.setPlacementMode(true, false);
		EXPECT_TRUE(polyManipulator.placePoints({Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY()}));
		EXPECT_EQ(poly.points().size(), 3u);
		EXPECT_EQ(polyRecorder.kinds, std::vector<int>{ManipulatorEvent::Placed});
	}

	TEST(Manipulators, BoxDragsAnnounceTheBoxChangeAndMoveItsEdges)
	{
		GlBox box;
		BoxAnnotationManipulator manipulator(box);
		EXPECT_TRUE(manipulator.adjustToViewAxis());
		Recorder recorder;
		manipulator.addListener(&recorder);
		std::vector<Eigen::Vector3d> centres;
		// Records the centre as seen at the moment of the signal. The first entry must already be
		// the new centre, so a listener that reads the box on the signal does not get stale
		// values.
		auto c = box.signalChanged.connect([&] { centres.push_back(box.center()); });

		EXPECT_TRUE(manipulator.dragTo(Eigen::Vector3d(10, 0, 0), Eigen::Vector3d(4, 2, 2)));
		ASSERT_FALSE(centres.empty());
		EXPECT_EQ(centres.front(), Eigen::Vector3d(10, 0, 0));
		EXPECT_EQ(recorder.kinds, (std::vector<int>{ManipulatorEvent::Moved, ManipulatorEvent::Released}));
		EXPECT_EQ(recorder.states.front(), Manipulator::Dragging);
		const auto bounds = box.bounds();
		// Half the extent (4, 2, 2) on each side of (10, 0, 0) gives (8, -1, -1) to (12, 1, 1).
		EXPECT_TRUE(bounds.min.isApprox(Eigen::Vector3d(8, -1, -1)));
		EXPECT_TRUE(bounds.max.isApprox(Eigen::Vector3d(12, 1, 1)));
		// The drag has to refresh the edges by itself, as updateMesh() is not called here. The
		// first edge starts at the minimum corner.
		EXPECT_NEAR((box.edges()[0] - Eigen::Vector3d(8, -1, -1)).norm(), 0.0, 1e-12);

		recorder.kinds.clear();
		const size_t changes = centres.size();
		// A negative extent or a centre that is not a number refuses the drag as a whole: no
		// event, no change signal, and the box keeps its values.
		EXPECT_FALSE(manipulator.dragTo(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(-1, 2, 2)));
		EXPECT_FALSE(manipulator.dragTo(Eigen::Vector3d(NAN, 0, 0), Eigen::Vector3d(1, 2, 2)));
		EXPECT_TRUE(recorder.kinds.empty());
		EXPECT_EQ(centres.size(), changes);

		const Eigen::Matrix3d orientation = Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()).toRotationMatrix();
		manipulator.setDefaultOrientation(orientation);
		manipulator.setAdjustToViewAxis(false);
		// Without adjustment to the view axes a reset goes back to the default orientation. With
		// it switched on, the matrix passed to resetOrientation() is used and the default is
		// ignored.
		manipulator.resetOrientation();
		EXPECT_TRUE(box.axes().isApprox(orientation, 1e-12));
		manipulator.setAdjustToViewAxis(true);
		manipulator.resetOrientation(Eigen::Matrix3d::Identity());
		EXPECT_TRUE(box.axes().isApprox(Eigen::Matrix3d::Identity(), 1e-12));
	}

	TEST(Manipulators, MeshDragsMoveOrTurnThePoseOnlyInTheirMode)
	{
		/// A solid whose centre sits off its own origin, so that a turn about the wrong point shows.
		class Solid : public Gl3DObject
		{
		public:
			void draw(GlView&) override {}
			// In the object's own coordinates. With the start pose the centre appears in the world
			// at (5, 10, 0).
			Eigen::Vector3d center() const override { return {5, 0, 0}; }
			int poses = 0;
			// Counts how often the pose is set, so that a refused operation can be shown not to
			// touch it, even with an unchanged matrix.
			void setMatrix(const Eigen::Matrix4d& m) override
			{
				++poses;
				Gl3DObject::setMatrix(m);
			}
		};
		Solid solid;
		Eigen::Matrix4d start = Eigen::Matrix4d::Identity();
		start.block<3, 1>(0, 3) = Eigen::Vector3d(0, 10, 0);
		solid.setMatrix(start);
		// Setting the start pose went through the counter too, so it is cleared before the
		// manipulator is tested.
		solid.poses = 0;
		MeshManipulator manipulator(solid);
		Recorder recorder;
		manipulator.addListener(&recorder);
		const Eigen::Matrix3d quarter = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();

		// Mode 0 offers no handles.
		EXPECT_FALSE(manipulator.translateBy(Eigen::Vector3d(1, 0, 0)));
		EXPECT_FALSE(manipulator.rotateBy(quarter));
		manipulator.setMode(MeshManipulator::Translate);
		EXPECT_FALSE(manipulator.rotateBy(quarter));
		EXPECT_FALSE(manipulator.translateBy(Eigen::Vector3d(NAN, 0, 0)));
		EXPECT_EQ(solid.poses, 0);
		EXPECT_TRUE(recorder.kinds.empty());

		EXPECT_TRUE(manipulator.translateBy(Eigen::Vector3d(3, 0, -2)));
		const Eigen::Vector3d moved = solid.matrix().block<3, 1>(0, 3);
		EXPECT_TRUE(moved.isApprox(Eigen::Vector3d(3, 10, -2)));
		const Eigen::Matrix3d unturned = solid.matrix().topLeftCorner<3, 3>();
		EXPECT_TRUE(unturned.isIdentity());
		EXPECT_EQ(recorder.kinds, (std::vector<int>{ManipulatorEvent::Moved, ManipulatorEvent::Released}));
		EXPECT_EQ(recorder.states.front(), Manipulator::Dragging);

		manipulator.setMode(MeshManipulator::Rotate);
		// A scaled rotation is refused, since applying it would also scale the solid. The pose
		// count stays at 1, from the translation alone.
		EXPECT_FALSE(manipulator.rotateBy(2.0 * quarter));
		EXPECT_FALSE(manipulator.translateBy(Eigen::Vector3d(1, 0, 0)));
		EXPECT_EQ(solid.poses, 1);
		// The world centre (8, 10, -2) stays; the object's origin (3, 10, -2), 5 mm from it along x,
		// goes 5 mm along -y.
		EXPECT_TRUE(manipulator.rotateBy(quarter));
		const Eigen::Matrix4d turned = solid.matrix();
		EXPECT_TRUE((turned * Eigen::Vector4d(5, 0, 0, 1)).isApprox(Eigen::Vector4d(8, 10, -2, 1), 1e-12));
		EXPECT_TRUE((turned * Eigen::Vector4d(0, 0, 0, 1)).isApprox(Eigen::Vector4d(8, 5, -2, 1), 1e-12));
		const Eigen::Matrix3d rotation = turned.topLeftCorner<3, 3>();
		EXPECT_TRUE(rotation.isApprox(quarter, 1e-12));
		// Two successful operations with Moved and Released each; the refused ones add nothing.
		EXPECT_EQ(recorder.kinds.size(), 4u);
	}

	TEST(AnnotationModel, ListsByDataMakesDefaultManipulatorsAndFollowsTheDataModel)
	{
		MainWindowBase window;
		AnnotationModel* model = window.annotationModel();
		Data* set = window.dataModel()->add(circularSet(2, 4, 4), "set");
		auto* first = model->add(std::make_unique<GlPoint>(), set);
		auto* second = model->add(std::make_unique<GlBox>(), set);
		// An annotation may belong to no data. It is found under a null data pointer and is not
		// affected when a data set is removed.
		auto* loose = model->add(std::make_unique<GlCircle>(), nullptr);
		EXPECT_EQ(model->add(nullptr, set), nullptr);
		EXPECT_EQ(model->getAnnotations(set), (std::vector<GlAnnotation*>{first, second}));
		second->setVisible(false);
		// The second argument leaves out hidden annotations; by default they are listed, in the
		// order they were added.
		EXPECT_EQ(model->getAnnotations(set, false), std::vector<GlAnnotation*>{first});
		EXPECT_EQ(model->dataOf(first), set);

		EXPECT_NE(dynamic_cast<PointBasedAnnotationManipulator*>(AnnotationModel::createDefaultManipulator(first).get()), nullptr);
		EXPECT_NE(dynamic_cast<BoxAnnotationManipulator*>(AnnotationModel::createDefaultManipulator(second).get()), nullptr);
		GlArrow arrow;
		EXPECT_NE(dynamic_cast<PointBasedAnnotationManipulator*>(AnnotationModel::createDefaultManipulator(&arrow).get()), nullptr);
		// There is no default manipulator for a circle, so callers have to expect a null result
		// for a valid annotation, not only for a null one.
		EXPECT_EQ(AnnotationModel::createDefaultManipulator(loose), nullptr);
		EXPECT_EQ(AnnotationModel::createDefaultManipulator(nullptr), nullptr);

		int announced = 0;
		QObject::connect(model, &AnnotationModel::annotationAboutToBeRemoved, [&](GlAnnotation*) { ++announced; });
		// Removing the data takes its annotations along, the hidden box included, and each is
		// announced before it goes. The circle without data remains, and the removed point is no
		// longer known to the model.
		EXPECT_TRUE(window.dataModel()->remove(set));
		EXPECT_EQ(announced, 2);
		EXPECT_EQ(model->size(), 1);
		EXPECT_TRUE(model->getAnnotations(nullptr) == std::vector<GlAnnotation*>{loose});
		EXPECT_FALSE(model->remove(first));
	}

	TEST(Interactive, WrapsDrawingVisibilityAndOwnership)
	{
		// Reports its own destruction through a flag that outlives it, and notes during draw()
		// whether it is being drawn through a wrapper.
		struct Watched : GlPoint
		{
			explicit Watched(bool& gone)
				: gone(gone)
			{
			}
			~Watched() override { gone = true; }
			void draw(GlView&) override { drawnThroughWrapperSeen = drawnThroughWrapper(); }
			bool& gone;
			bool drawnThroughWrapperSeen = false;
		};
		bool gone = false;
		{
			auto* point = new Watched(gone);
			auto manipulator = AnnotationModel::createDefaultManipulator(point);
			// The last argument hands both the annotation and the manipulator to the wrapper,
			// which is why the unique_ptr is released here. The point is deleted when the block
			// ends.
			Interactive<GlPoint, Manipulator> wrapper(point, manipulator.release(), true);
			EXPECT_EQ(wrapper.annotation(), point);
			GlVolumeView view;
			wrapper.draw(view);
			EXPECT_TRUE(point->drawnThroughWrapperSeen);
			// The mark holds only while the wrapper draws. If it remained set, the annotation
			// would still count as wrapped afterwards.
			EXPECT_FALSE(point->drawnThroughWrapper());
			wrapper.setVisible(false);
			EXPECT_FALSE(point->visible());
			EXPECT_FALSE(wrapper.manipulator()->visible());
			EXPECT_EQ(wrapper.typeName(), "InteractiveGlPoint");
		}
		EXPECT_TRUE(gone);
		gone = false;
		Watched kept(gone);
		{
			PointBasedAnnotationManipulator manipulator(kept);
			// Here the wrapper only borrows: both objects are local variables, and deleting them
			// from the wrapper would be an error. The annotation has to survive the end of the
			// block.
			Interactive<GlPoint, PointBasedAnnotationManipulator> wrapper(&kept, &manipulator, false);
		}
		EXPECT_FALSE(gone);
	}

	TEST_F(Drawing, AClickInAViewPlacesThePointUnderIt)
	{
		auto owned = std::make_unique<GlVolumeView>();
		owned->setViewState(view.viewState());
		owned->setCamera(Eigen::Vector3d(300, -200, 250), Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
		InteractiveView widget(std::move(owned));
		// A hidden widget gets its size at show(); the view is given the picture's size directly.
		GL::ViewState state = widget.glView()->viewState();
		state.viewport = Eigen::Vector4i(0, 0, kAnnotationViewSize, kAnnotationViewSize);
		widget.glView()->setViewState(state);
		auto* point = new GlPoint;
		auto* manipulator = new PointBasedAnnotationManipulator(*point);
		// The wrapper owns the point and the manipulator. The raw pointers remain usable for the
		// checks as long as the wrapper exists, which is until the end of the test.
		Interactive<GlPoint, PointBasedAnnotationManipulator> wrapper(point, manipulator, true);
		widget.glView()->addObject(&wrapper);
		Recorder recorder;
		manipulator->addListener(&recorder);

		// Outside placement mode a click places nothing.
		QTest::mouseClick(&widget, Qt::LeftButton, Qt::NoModifier, QPoint(30, 40));
		EXPECT_FALSE(point->point());
		manipulator->setPlacementMode(true, false);
		// An interaction that takes the press first leaves the point alone.
		struct Swallow : ViewInteraction
		{
			using ViewInteraction::ViewInteraction;
			// Claims the press only and lets other events through. Placement must not happen even
			// though the release is not claimed.
			bool sceneEvent(QEvent* e) override { return e->type() == QEvent::MouseButtonPress; }
		};
		auto* swallow = new Swallow(&widget);
		widget.addInteraction(swallow, 5);
		QTest::mouseClick(&widget, Qt::LeftButton, Qt::NoModifier, QPoint(30, 40));
		EXPECT_FALSE(point->point());
		// Deleting an interaction also takes it out of the widget's list, so the next click
		// reaches the manipulator again.
		delete swallow;
		EXPECT_TRUE(widget.interactions().empty());

		QTest::mouseClick(&widget, Qt::LeftButton, Qt::NoModifier, QPoint(30, 40));
		ASSERT_TRUE(point->point());
		// A click fixes only two coordinates, so the depth of the placed point is not checked.
		// Projecting it back has to return the clicked position.
		const Eigen::Vector3d back = widget.project(*point->point());
		EXPECT_NEAR(back.x(), 30.0, 1e-6);
		EXPECT_NEAR(back.y(), 40.0, 1e-6);
		EXPECT_EQ(recorder.kinds, std::vector<int>{ManipulatorEvent::Placed});
		EXPECT_FALSE(manipulator->placementMode());
		// The placed point is drawn where it was clicked.
		const QImage picture = renderer.render(*widget.glView(), kAnnotationViewSize, kAnnotationViewSize);
		EXPECT_TRUE(nearColour(picture, Eigen::Vector2d(30.5, 40.5), Eigen::Vector3i(255, 255, 0)));
		// The wrapper is destroyed before the widget, because it was declared later, so it has to
		// leave the view first.
		widget.glView()->removeObject(&wrapper);
	}

	TEST(ViewInteraction, MapsButtonsAndAsksInteractionsByPriority)
	{
		struct Case
		{
			int action;
			Qt::MouseButtons buttons;
			Qt::KeyboardModifiers modifiers;
			bool matches;
		};
		// The modifiers have to match as well as the button: left rotates alone but shifts
		// together with Shift. Shift can be reached in two ways, and an unknown action such as 42
		// matches nothing.
		for (const Case& c : {Case{ViewInteraction::Rotate, Qt::LeftButton, Qt::NoModifier, true}, Case{ViewInteraction::Rotate, Qt::LeftButton, Qt::ShiftModifier, false},
							  Case{ViewInteraction::Shift, Qt::MiddleButton, Qt::NoModifier, true}, Case{ViewInteraction::Shift, Qt::LeftButton, Qt::ShiftModifier, true},
							  Case{ViewInteraction::Zoom, Qt::RightButton, Qt::NoModifier, true}, Case{ViewInteraction::Rotate, Qt::RightButton, Qt::NoModifier, false},
							  Case{42, Qt::LeftButton, Qt::NoModifier, false}})
			EXPECT_EQ(ViewInteraction::matchMappedActions(c.action, c.buttons, c.modifiers), c.matches) << c.action << " " << int(c.buttons);

		InteractiveView widget(std::make_unique<GlVolumeView>());
		std::vector<char> order;
		struct Asked : ViewInteraction
		{
			Asked(InteractiveView* v, std::vector<char>& order, char name, bool takes)
				: ViewInteraction(v)
				, order(order)
				, name(name)
				, takes(takes)
			{
			}
			bool sceneEvent(QEvent*) override
			{
				// The name is noted before the answer, so interactions that decline the event
				// appear in the order too.
				order.push_back(name);
				return takes;
			}
			std::vector<char>& order;
			char name;
			bool takes;
		};
		widget.addInteraction(new Asked(&widget, order, 'a', false), 0);
		widget.addInteraction(new Asked(&widget, order, 'b', true), 1);
		widget.addInteraction(new Asked(&widget, order, 'c', false), 2);
		QTest::mousePress(&widget, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
		// Higher priority is asked first. c at 2 declines, b at 1 takes the press, and a at 0 is
		// therefore not asked at all.
		EXPECT_EQ(order, (std::vector<char>{'c', 'b'}));
		EXPECT_NE(widget.interaction<Asked>(), nullptr);
		EXPECT_EQ(widget.interaction<Interaction3D>(), nullptr);
		widget.setInteractions({});
		EXPECT_TRUE(widget.interactions().empty());
	}

	TEST(ViewInteraction, TheThreeDInteractionTurnsAboutItsPivotAndResets)
	{
		auto volume = std::make_unique<GlVolumeView>();
		volume->setViewState(GL::ViewState(Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), Eigen::Vector4i(0, 0, kAnnotationViewSize, kAnnotationViewSize)));
		GlBox box;
		box.setCenter(Eigen::Vector3d(20, 10, 0));
		box.setExtent(Eigen::Vector3d(40, 40, 40));
		volume->addObject(&box);
		volume->fitToBounds(box.bounds());
		InteractiveView widget(std::move(volume));
		widget.resize(kAnnotationViewSize, kAnnotationViewSize);
		// Taken after the view was fitted to the box, as this is the camera that reset() has to
		// restore.
		const Eigen::Matrix4d initial = widget.glView()->viewState().modelView;
		auto* interaction = new Interaction3D(&widget);
		interaction->setSensitivity(1.0);
		widget.addInteraction(interaction);

		// The pivot is the centre of the box and the corner is half the extent, 20 along each
		// axis, away from it. The pivot must stay fixed on the screen while the corner moves.
		const Eigen::Vector3d pivot(20, 10, 0), corner(40, 30, 20);
		const Eigen::Vector3d pivotBefore = widget.project(pivot), cornerBefore = widget.project(corner);
		// Qt distinguishes the button that caused the event from the buttons held during it. A
		// move therefore has no causing button but a held one, and a release has a causing button
		// but none held.
		auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons) {
			QMouseEvent e(type, at, button, buttons, Qt::NoModifier);
			QApplication::sendEvent(&widget, &e);
		};
		send(QEvent::MouseButtonPress, QPoint(40, 40), Qt::LeftButton, Qt::LeftButton);
		send(QEvent::MouseMove, QPoint(60, 40), Qt::NoButton, Qt::LeftButton);
		send(QEvent::MouseButtonRelease, QPoint(60, 40), Qt::LeftButton, Qt::NoButton);
		// 20 degrees about the view's up axis through the pivot.
		const Eigen::AngleAxisd turned(interaction->rotation());
		// With sensitivity 1 each pixel of the drag turns by one degree, so 20 pixels to the right
		// give 20 degrees.
		EXPECT_NEAR(turned.angle(), 20.0 * M_PI / 180.0, 1e-9);
		EXPECT_LT((widget.project(pivot) - pivotBefore).norm(), 1e-6);
		EXPECT_GT((widget.project(corner) - cornerBefore).norm(), 1.0);

		interaction->reset();
		EXPECT_TRUE(widget.glView()->viewState().modelView.isApprox(initial, 1e-12));
		// A middle drag moves the scene with the mouse.
		send(QEvent::MouseButtonPress, QPoint(40, 40), Qt::MiddleButton, Qt::MiddleButton);
		send(QEvent::MouseMove, QPoint(50, 40), Qt::NoButton, Qt::MiddleButton);
		send(QEvent::MouseButtonRelease, QPoint(50, 40), Qt::MiddleButton, Qt::NoButton);
		// The reset brought the pivot back to pivotBefore, so that position can serve as the
		// reference for the drag. The mouse moves along x only, and y has to stay.
		EXPECT_GT(widget.project(pivot).x(), pivotBefore.x() + 1.0);
		EXPECT_NEAR(widget.project(pivot).y(), pivotBefore.y(), 1e-6);
		widget.glView()->removeObject(&box);
	}

	TEST(Plots, RecordEveryFormAndTheLegend)
	{
		GlPlotView plot("iterations", "cost function");
		EXPECT_EQ(plot.xTitle(), "iterations");
		plot.setGrid(true, false, true, true);
		EXPECT_EQ(plot.grid(), (std::array<bool, 4>{true, false, true, true}));
		// A single list gives the y values, and x is the index: (0, 3), (1, 2), (2, 1). A value
		// appended later continues at the next index, which is why 0.5 ends up at x = 3.
		const PlotInfo values = plot.addPlot2d(std::vector<double>{3, 2, 1}, "r-", false, true);
		const Eigen::Vector2d marker(1.5, 2.0);
		const PlotInfo single = plot.addPlot2d(&marker, 1, "wn*");
		const PlotInfo pairs = plot.addPlot2d(std::vector<double>{0, 10}, std::vector<double>{1, 100}, "b-");
		// Lists of different lengths and a null pointer add no curve and report id -1. Callers
		// have to check the id, as there is no other sign of failure here.
		EXPECT_EQ(plot.addPlot2d(std::vector<double>{0}, std::vector<double>{1, 2}, "b-").id, -1);
		EXPECT_EQ(plot.addPlot2d(nullptr, 3, "b-").id, -1);
		EXPECT_EQ(values.id, 0);
		EXPECT_EQ(single.id, 1);
		EXPECT_EQ(pairs.id, 2);
		EXPECT_TRUE(plot.addValuePlot2d(values.id, 0.5));
		EXPECT_FALSE(plot.addValuePlot2d(7, 0.5));
		ASSERT_NE(plot.plot(values.id), nullptr);
		EXPECT_EQ(plot.plot(values.id)->points.back(), Eigen::Vector2d(3, 0.5));
		// The order is smallest x, smallest y, largest x, largest y over all curves. The 0.5 comes
		// from the appended value, the 10 and 100 from the pairs.
		EXPECT_EQ(plot.range(), Eigen::Vector4d(0, 0.5, 10, 100));
		// A logarithmic y axis: the range in decades.
		plot.setLogarithmicAxes(2, false);
		EXPECT_TRUE(plot.range().isApprox(Eigen::Vector4d(0, std::log10(0.5), 10, 2)));

		GlPlotLegend* legend = plot.legend();
		ASSERT_NE(legend, nullptr);
		legend->setTitle("Geometry parameters");
		legend->addLegend(values, "angle");
		EXPECT_EQ(legend->entries().size(), 1u);
		EXPECT_EQ(legend->entries().front().plot.id, values.id);
		legend->clearLegend();
		EXPECT_TRUE(legend->entries().empty());
		// Clearing removes the curves but keeps the axis titles.
		plot.clear();
		EXPECT_TRUE(plot.plots().empty());
		EXPECT_EQ(plot.xTitle(), "iterations");
	}

	TEST_F(Drawing, PlotViewDrawsItsCurvesInTheirStyles)
	{
		PlotView widget(new GlPlotView("frames", "deg/mm"));
		GlPlotView* plot = widget.plotView();
		plot->addPlot2d(std::vector<double>{0, 1, 2, 3}, "r-");
		const Eigen::Vector2d marker(1.0, 3.0);
		plot->addPlot2d(&marker, 1, "wn*");
		const QImage picture = renderer.render(*plot, kAnnotationViewSize, kAnnotationViewSize);
		auto window = [&](const Eigen::Vector2d& p) {
			const Eigen::Vector2d d = plot->toDevice(p);
			// toDevice() gives -1 to 1 with y upwards, which is scaled and mirrored to picture
			// coordinates. The plot is rendered before this is first called.
			return Eigen::Vector2d((d.x() + 1.0) * 0.5 * kAnnotationViewSize, (1.0 - d.y()) * 0.5 * kAnnotationViewSize);
		};
		const Eigen::Vector3i red(255, 0, 0), white(255, 255, 255);
		// The samples lie halfway between data points, so they show that the points are connected
		// and not just marked.
		for (double x : {0.5, 1.5, 2.5})
			EXPECT_TRUE(nearColour(picture, window(Eigen::Vector2d(x, x)), red)) << x;
		EXPECT_FALSE(nearColour(picture, window(Eigen::Vector2d(2.5, 0.5)), red));
		EXPECT_TRUE(nearColour(picture, window(marker), white));
		// The count covers the whole picture, so it fixes the size of the marker and also shows
		// that nothing else is drawn in white.
		EXPECT_EQ(countColour(picture, white), 25);
		expectNoGlError("plots");
	}

	TEST(Plots, TensorPairsAndGridLinesAtRoundValues)
	{
		GlPlotView plot;
		Tensor<1> x(3), y(3), shorter(2);
		{
			// The accesses are confined to this block and end before the plot reads the tensors.
			Tensor<1>::Access xs(x), ys(y);
			for (int i = 0; i < 3; ++i)
				xs.data()[i] = 10.0 * i, ys.data()[i] = i * i;
		}
		const PlotInfo pairs = plot.addPlot2d(x, y, "r-", false, true);
		ASSERT_NE(plot.plot(pairs.id), nullptr);
		EXPECT_EQ(plot.plot(pairs.id)->points, (std::vector<Eigen::Vector2d>{{0, 0}, {10, 1}, {20, 4}}));
		EXPECT_EQ(plot.addPlot2d(x, shorter, "r-").id, -1);

		// x from 0 to 20 shows -2 to 22: steps of 5 (a fifth of 24 rounded up to 1, 2 or 5 times a
		// power of ten), minor lines at 1 between them.
		EXPECT_EQ(plot.gridLines(0, false), (std::vector<double>{0, 5, 10, 15, 20}));
		const auto minorX = plot.gridLines(0, true);
		// -2 to 22 in steps of 1, without the five major places.
		EXPECT_EQ(minorX.size(), 25u - 5u);
		EXPECT_DOUBLE_EQ(minorX.front(), -2.0);
		// A logarithmic y from 1 to 1000: decades, and 2 to 9 times them.
		plot.clear();
		plot.addPlot2d(std::vector<double>{1, 10, 100, 1000}, "r-");
		plot.setLogarithmicAxes(2, false);
		// On a logarithmic axis the positions are exponents, so 0 to 3 stand for 1 to 1000.
		EXPECT_EQ(plot.gridLines(1, false), (std::vector<double>{0, 1, 2, 3}));
		const auto minorY = plot.gridLines(1, true);
		ASSERT_FALSE(minorY.empty());
		// The view reaches down to -0.3: 6 to 9 tenths, then 2 to 9 times 1, 10 and 100.
		EXPECT_DOUBLE_EQ(minorY[0], std::log10(6.0) - 1.0);
		// The range 0 to 3 is shown with a tenth added at each end, -0.3 to 3.3. log10(0.5) is
		// -0.301 and just misses the lower end, and log10(2000) is 3.301 and just misses the upper
		// one. That leaves 4 lines below 1 and 8 in each of three decades, 28 in all.
		EXPECT_EQ(minorY.size(), 4u + 3u * 8u);
	}

	TEST_F(Drawing, PlotGridLinesAreDrawnWhereTheirValuesLie)
	{
		GlPlotView plot;
		// The curve is flat at y = 0, so the grid can be sampled at y = 0.4 without the red line
		// covering it.
		plot.addPlot2d(std::vector<double>{0, 10}, std::vector<double>{0, 0}, "r-");
		auto window = [&](double x, double y) {
			const Eigen::Vector2d d = plot.toDevice(Eigen::Vector2d(x, y));
			return Eigen::Vector2d((d.x() + 1.0) * 0.5 * kAnnotationViewSize, (1.0 - d.y()) * 0.5 * kAnnotationViewSize);
		};
		const Eigen::Vector3i major(102, 102, 102), minor(51, 51, 51);
		const QImage bare = renderer.render(plot, kAnnotationViewSize, kAnnotationViewSize);
		EXPECT_EQ(countColour(bare, major), 0);
		// The first two flags switch on the major and the minor lines along x, which are the ones
		// checked here.
		plot.setGrid(true, true, false, false);
		const QImage grid = renderer.render(plot, kAnnotationViewSize, kAnnotationViewSize);
		// x from 0 to 10 shows -1 to 11: major lines every 5, minor every 1.
		for (double x : {0.0, 5.0, 10.0})
			EXPECT_TRUE(nearColour(grid, window(x, 0.4), major)) << x;
		for (double x : {3.0, 7.0})
		{
			EXPECT_TRUE(nearColour(grid, window(x, 0.4), minor)) << x;
			EXPECT_FALSE(nearColour(grid, window(x, 0.4), major)) << x;
		}
		// 2.5 lies midway between the minor lines at 2 and 3. The 12 units shown share 96 pixels,
		// so each line is about 4 pixels away, beyond the one pixel that nearColour() searches.
		EXPECT_FALSE(nearColour(grid, window(2.5, 0.4), major));
		EXPECT_FALSE(nearColour(grid, window(2.5, 0.4), minor));
		// The curve is drawn over the grid.
		EXPECT_TRUE(nearColour(grid, window(5.0, 0.0), Eigen::Vector3i(255, 0, 0)));
		expectNoGlError("grid");
	}
}

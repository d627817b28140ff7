// The point-and-direction initialisation panel on a real registration of three simulated shots:
// marks go into the strategy's parameters, the shown shot follows the marking, and the rotation
// slider's iso-matrix is checked against the closed form of a turn about the target direction.
#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "geometry/PointProjection.h"
#include "gui/XRay2D3DRegistrationAlgorithmController.h"
#include "gui/XRay2D3DRegistrationInitializationPointDirectionController.h"
#include "host/core/LogCapture.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlAnnotations.h"
#include "host/gui/Interactive.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/DataComponent.h"
#include "host/lib/SharedImage.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "registration/XRay2D3DRegistrationInitializationPointDirection.h"
#include "tests/gui/GuiPanelSupport.h"
#include "tests/registration/RegistrationFixtures.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <QComboBox>
#include <QCoreApplication>
#include <QLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <gtest/gtest.h>

#include <functional>

namespace Kestrion::Test::PointDirectionPanelTests
{
	using CT::XRay2D3DRegistrationAlgorithm;
	using Panel = CT::XRay2D3DRegistrationInitializationPointDirectionController;
	using PointList = std::vector<Eigen::Vector3d>;

	namespace
	{
		// The rotation test counts Error entries under this category, so the string has to match
		// the one the panel logs with, or that count drops to zero.
		constexpr const char* pointDirectionLogCategory = "CT.XRay2D3DRegistration.InitializationPointDirection.Controller";

		// Homogeneous matrix that turns about an axis through the origin and then shifts by t.
		// AngleAxisd expects a unit axis, so callers may pass any non-zero one, such as (0.3, 1,
		// 0.2), and have it normalised here.
		Eigen::Matrix4d rigidMotion(const Eigen::Vector3d& axis, double degrees, const Eigen::Vector3d& t)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
			m.topRightCorner<3, 1>() = t;
			return m;
		}

		Eigen::Vector3d apply(const Eigen::Matrix4d& m, const Eigen::Vector3d& p) { return (m * p.homogeneous()).hnormalized(); }

		// Shared state for all tests here: the window's data model owns volume and shots, the
		// algorithm refers to both, and the panel works on a strategy obtained from the algorithm.
		// The raw pointers are therefore only borrowed. The window is declared before algorithm
		// and panel, so it is destroyed after them.
		class PointDirectionPanel : public CT::RegistrationTest::RegistrationFixture
		{
		protected:
			void SetUp() override
			{
				RegistrationFixture::SetUp();
				auto volume = phantom(24, 90.0);
				ASSERT_TRUE(volume);
				auto shots = simulateShots(*volume, 3, 24);
				ASSERT_TRUE(shots);
				m_volume = static_cast<SharedImageSet*>(window.dataModel()->add(std::move(volume)));
				m_shots = static_cast<SharedImageSet*>(window.dataModel()->add(std::move(shots)));
				algorithm = std::make_unique<XRay2D3DRegistrationAlgorithm>(*m_shots, *m_volume);
				// The counter lets a test demand exactly one geometry change for a slider move, or
				// none when the move is refused.
				algorithm->signalGeometryChanged.connect([this] { ++geometryChanges; });
				strategy = algorithm->initPointDirection();
				ASSERT_TRUE(strategy);
			}
			// The order matters: the panel holds the strategy it got from the algorithm, so it
			// goes first. The algorithm goes next, while the images it refers to still live in the
			// window.
			void TearDown() override
			{
				panel.reset();
				algorithm.reset();
				RegistrationFixture::TearDown();
			}

			// Without an argument the panel gets the window's own view group; the 2D view is the
			// window's either way. Assigning over an existing panel would build the new one before
			// the old one is destroyed, so tests that count view objects reset the panel first.
			void makePanel(ViewGroup* group = nullptr)
			{
				panel = std::make_unique<Panel>(nullptr, view2D(), group ? *group : *window.displayWidget()->viewGroup(0), strategy, window);
			}

			ImageView2D& view2D() { return *window.displayWidget()->view2D(0); }
			ViewGroup& group() { return *window.displayWidget()->viewGroup(0); }
			InteractiveView& view3D() { return *group().views()[3]; }
			// Gives access to the shots' current geometry, so a matrix set through it is what the
			// next slider move starts from.
			CT::ConeBeamGeometry& shotGeometry() { return geometry(*m_shots); }
			void focus(int shot) { m_shots->setSelection(Selection(std::vector<int>{shot})); }

			/// The 2D view shows 1 mm of world per pixel about the world origin, depth 0.5 at z = 0.
			void frameView()
			{
				ImageView2D& view = view2D();
				// The widget gets the same size as the viewport below, so that projected positions
				// and mouse positions use the same pixels.
				view.resize(200, 200);
				GL::ViewState state = view.glView()->viewState();
				state.viewport = Eigen::Vector4i(0, 0, 200, 200);
				state.projection = Eigen::Matrix4d::Identity();
				// The clip range of 2 is spread over 200 pixels. A point at x = 50 gets 50 * 0.01
				// = 0.5 in clip space, which is pixel (0.5 + 1) / 2 * 200 = 150, that is 50 pixels
				// right of the centre.
				state.projection(0, 0) = state.projection(1, 1) = 2.0 / 200.0;
				state.modelView = Eigen::Matrix4d::Identity();
				view.glView()->setViewState(state);
			}

			/// A left click in the 2D view at the window position of the world point.
			void click(const Eigen::Vector3d& world)
			{
				const Eigen::Vector3d w = view2D().project(world);
				const QPointF at(w.x(), w.y());
				QMouseEvent press(QEvent::MouseButtonPress, at, at, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, Qt::MouseEventNotSynthesized);
				QCoreApplication::sendEvent(&view2D(), &press);
				// The buttons argument is the state after the event, as Qt reports it: no button
				// is down any more once the left one is released.
				QMouseEvent release(QEvent::MouseButtonRelease, at, at, at, Qt::LeftButton, Qt::NoButton, Qt::NoModifier, Qt::MouseEventNotSynthesized);
				QCoreApplication::sendEvent(&view2D(), &release);
			}

			/// World point of shot i's image at texture coordinates (u, v), in the image plane.
			Eigen::Vector3d shotPoint(int i, double u, double v)
			{
				Eigen::Vector3d p = apply(CT::Utils::textureToWorldMatrix(*m_shots->get(i)), Eigen::Vector3d(u, v, 0.5));
				// Texture depth 0.5 is the middle of the slice. Setting z to exactly 0 puts the
				// point on the plane that frameView() shows and removes what rounding the matrix
				// left.
				p.z() = 0.0;
				return p;
			}

			/// Marks every shot and the volume in the strategy, as a stored configuration would.
			void storeMarks(bool secondDirection)
			{
				for (int i = 0; i < 3; ++i)
					strategy->p_shotTargetPoints(i)->setValue(PointList{shotPoint(i, 0.5, 0.5), shotPoint(i, 0.55, 0.6)});
				strategy->p_volumeTargetPoints.setValue(volumeTarget);
				if (secondDirection)
					strategy->p_volumeSecondDirectionPoints.setValue(PointList{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 10, 0)});
			}

			/// Objects in a GL view that the panel put there.
			static int count(const GlView& view) { return int(view.objects().size()); }

			MainWindowBase window;
			SharedImageSet* m_volume = nullptr;
			SharedImageSet* m_shots = nullptr;
			std::unique_ptr<XRay2D3DRegistrationAlgorithm> algorithm;
			CT::XRay2D3DRegistrationInitializationPointDirection* strategy = nullptr;
			std::unique_ptr<Panel> panel;
			int geometryChanges = 0;
			// The target point and a point further along the target direction: the difference is
			// (10, 20, 5), so the direction is parallel to no coordinate axis.
			const PointList volumeTarget{Eigen::Vector3d(5, -3, 2), Eigen::Vector3d(15, 17, 7)};
		};
	}

	// The marks are stored and shot 1 is focused before the panel exists, so whatever the panel
	// shows must come from reading the strategy and the selection while it is built.
	TEST_F(PointDirectionPanel, StoredMarksAreRebuiltHidden)
	{
		storeMarks(true);
		// Taken before the panel exists, so the end of the test can demand that the views hold
		// exactly what they held without it.
		const int in2D = count(*view2D().glView()), in3D = count(*view3D().glView());
		focus(1);
		makePanel();
		EXPECT_EQ(panel->name(), "Point + Direction");
		EXPECT_EQ(panel->initializationMode(), 1);
		// The toggle's state is separate from what is on screen: it is on from the start, while
		// the arrows stay invisible until setAnnotationsVisible(true) is called.
		EXPECT_TRUE(panel->annotationsShown());
		for (int i = 0; i < 3; ++i)
		{
			const auto arrows = panel->shotArrows(i);
			ASSERT_EQ(arrows.size(), 1u) << i;
			EXPECT_EQ(arrows[0]->annotation()->points(), strategy->p_shotTargetPoints(i)->value());
			EXPECT_FALSE(arrows[0]->visible()) << "hidden until the mode is chosen";
			// An arrow rebuilt from stored points is complete, so it must not wait for clicks as a
			// newly added one does.
			EXPECT_FALSE(dynamic_cast<PointBasedAnnotationManipulator*>(arrows[0]->manipulator())->placementMode());
			EXPECT_TRUE(view2D().glView()->hasObject(arrows[0]));
		}
		const auto target = panel->volumeArrows("volTargetPoints");
		const auto second = panel->volumeArrows("volSecondDirectionPoints");
		ASSERT_EQ(target.size(), 1u);
		ASSERT_EQ(second.size(), 1u);
		EXPECT_EQ(target[0]->annotation()->points(), volumeTarget);
		EXPECT_EQ(second[0]->annotation()->color(), Eigen::Vector4d(1, 0, 0, 1));
		for (InteractiveView* v : group().views())
			EXPECT_TRUE(v->glView()->hasObject(target[0]) && v->glView()->hasObject(second[0]));
		EXPECT_FALSE(target[0]->visible() || second[0]->visible());
		EXPECT_FALSE(panel->rotationAngleSlider()->isEnabled()) << "a second direction is stored";
		// This counts slots, not lines: it is still 6 after "Unset all" has emptied every slot in
		// ShotMarksMoveTheFocusOn.
		EXPECT_EQ(panel->rayLineCount(), 6);

		// Shown: the volume arrows and, of the shots, the focused one only.
		panel->setAnnotationsVisible(true);
		for (int i = 0; i < 3; ++i)
			EXPECT_EQ(panel->shotArrows(i)[0]->visible(), i == 1) << i;
		EXPECT_TRUE(target[0]->visible() && second[0]->visible());

		// The scene: rays exist but stay hidden until the registration is initialised.
		panel->onSceneChanged();
		for (int k = 0; k < 6; ++k)
		{
			ASSERT_TRUE(panel->rayLine(k)) << k;
			EXPECT_FALSE(panel->rayLine(k)->visible());
			EXPECT_EQ(panel->rayLine(k)->annotation()->points()[0], strategy->targetPointRays[size_t(k)].start());
		}
		ASSERT_TRUE(panel->shot0DirectionArrow());
		const PointList arrow0 = panel->shot0DirectionArrow()->annotation()->points();
		ASSERT_EQ(arrow0.size(), 2u);
		// The arrow's length follows the width of shot 0: a shot 200 mm wide would get an arrow of
		// 40 mm.
		EXPECT_NEAR((arrow0[1] - arrow0[0]).norm(), m_shots->get(0)->descriptor().extent().x() / 5.0, 1e-9);
		algorithm->p_initialized.setValue(true);
		panel->afterInitialization();
		EXPECT_FALSE(panel->rayLine(0)->visible()) << "only the next scene change shows them";
		panel->onSceneChanged();
		for (int k = 0; k < 6; ++k)
			EXPECT_TRUE(panel->rayLine(k)->visible());

		// The toggle reads what a press would do next.
		QPushButton* toggle = panel->toggleAnnotationsPushButton();
		toggle->click();
		EXPECT_EQ(toggle->text(), "Show annotations");
		EXPECT_FALSE(target[0]->visible() || panel->rayLine(0)->visible() || panel->shotArrows(1)[0]->visible());
		toggle->click();
		EXPECT_EQ(toggle->text(), "Hide annotations");
		EXPECT_TRUE(target[0]->visible() && panel->rayLine(0)->visible() && panel->shotArrows(1)[0]->visible());
		// Showing the annotations again still obeys the focus: shot 0 is not the focused shot, so
		// its arrow stays hidden.
		EXPECT_FALSE(panel->shotArrows(0)[0]->visible());

		// Everything leaves the views with the panel.
		panel.reset();
		EXPECT_EQ(count(*view2D().glView()), in2D);
		EXPECT_EQ(count(*view3D().glView()), in3D);

		// A group without a 3D view: no rays and no shot-0 arrow, and nothing goes amiss.
		ViewGroup flat(nullptr, false);
		makePanel(&flat);
		panel->onSceneChanged();
		EXPECT_FALSE(panel->rayLine(0));
		EXPECT_FALSE(panel->shot0DirectionArrow());
		for (InteractiveView* v : flat.views())
			EXPECT_EQ(count(*v->glView()), 2) << "the two volume arrows";
		panel.reset();
		for (InteractiveView* v : flat.views())
			EXPECT_EQ(count(*v->glView()), 0);
	}

	// With a null strategy the constructor logs once and builds no widgets, and the later calls
	// must cope with that state. Name and mode still answer, since they do not depend on the
	// strategy.
	TEST_F(PointDirectionPanel, WithoutStrategyThePanelStaysInert)
	{
		const int before = count(*view2D().glView());
		// The capture starts before the panel is made because the message comes from the
		// constructor.
		Log::Capture log(Log::Debug);
		Panel inert(nullptr, view2D(), group(), nullptr, window);
		EXPECT_EQ(log.count("Point + direction controller used with different initialization"), 1u);
		EXPECT_EQ(inert.layout()->count(), 0);
		EXPECT_EQ(inert.name(), "Point + Direction");
		EXPECT_EQ(inert.initializationMode(), 1);
		inert.onSceneChanged();
		inert.setAnnotationsVisible(true);
		inert.unsetShotAnnot(0);
		inert.onManipulatorEvent(nullptr, nullptr);
		EXPECT_FALSE(inert.addShotAnnot(0));
		EXPECT_EQ(count(*view2D().glView()), before);
	}

	TEST_F(PointDirectionPanel, ShotMarksMoveTheFocusOn)
	{
		frameView();
		makePanel();
		// Counted with the panel already built, so it includes one still empty arrow for each of
		// the three shots. That is why the count ends at bare2D - 3 once all shots are unset.
		const int bare2D = count(*view2D().glView());
		panel->addShotsPushButton()->click();
		EXPECT_EQ(m_shots->focusIndex(), 0);
		EXPECT_EQ(panel->toggleAnnotationsPushButton()->text(), "Hide annotations");
		for (int i = 0; i < 3; ++i)
		{
			ASSERT_EQ(panel->shotArrows(i).size(), 1u);
			EXPECT_TRUE(dynamic_cast<PointBasedAnnotationManipulator*>(panel->shotArrows(i)[0]->manipulator())->placementMode());
			EXPECT_EQ(panel->shotArrows(i)[0]->visible(), i == 0);
		}

		// Marks by clicks in the shown shot, starting with the last shot: the view wraps to shot 0,
		// then moves to shot 1, and stays there because shot 2 is marked already.
		focus(2);
		// Each row gives the shot to mark and the focus expected afterwards. A row's shot has to
		// equal the focusAfter of the row before, since clicks go to the shown shot only.
		const struct
		{
			int shot, focusAfter;
		} order[] = {{2, 0}, {0, 1}, {1, 1}};
		for (const auto& step : order)
		{
			ASSERT_EQ(m_shots->focusIndex(), step.shot);
			const Eigen::Vector3d p = shotPoint(step.shot, 0.5, 0.5), q = shotPoint(step.shot, 0.6, 0.45);
			click(p);
			EXPECT_TRUE(strategy->p_shotTargetPoints(step.shot)->value().empty()) << "one point is no mark yet";
			click(q);
			const PointList stored = strategy->p_shotTargetPoints(step.shot)->value();
			ASSERT_EQ(stored.size(), 2u) << step.shot;
			// One millimetre is one pixel in this view, so the tolerance allows for a click
			// landing on a whole pixel. Only x and y are compared because the click carries no
			// depth.
			EXPECT_LT((stored[0] - p).head<2>().norm(), 1.0);
			EXPECT_LT((stored[1] - q).head<2>().norm(), 1.0);
			EXPECT_TRUE(panel->isShotAnnotated(step.shot));
			EXPECT_EQ(m_shots->focusIndex(), step.focusAfter);
			for (int other = 0; other < 3; ++other)
				EXPECT_EQ(panel->shotArrows(other)[0]->visible(), other == step.focusAfter);
		}
		for (int i = 0; i < 3; ++i)
			EXPECT_EQ(panel->shotArrows(i)[0]->annotation()->points(), strategy->p_shotTargetPoints(i)->value()) << "no click reached a hidden arrow";

		// The shown shot (1) draws the epipolar lines of shots 0 and 2, as the strategy has them.
		for (int i : {0, 2})
		{
			// The index orders differ: the strategy has the marked shot before the shot the line
			// is drawn in, while the panel's epipolarLine() takes the shown shot first.
			const auto& segment = strategy->epipolarLines[0][size_t(i)][1];
			ASSERT_TRUE(segment) << i;
			GlLine* line = panel->epipolarLine(1, i);
			ASSERT_TRUE(line) << i;
			EXPECT_TRUE(line->visible());
			EXPECT_EQ(line->points(), (PointList{segment->start(), segment->end()}));
			EXPECT_TRUE(view2D().glView()->hasObject(line));
		}
		EXPECT_FALSE(panel->epipolarLine(1, 1));
		focus(0);
		EXPECT_FALSE(panel->epipolarLine(1, 0)->visible()) << "lines of another shot hide";
		EXPECT_TRUE(panel->epipolarLine(0, 2)->visible());

		// Hovers and missing events change nothing; a drag of a marked arrow rewrites its shot.
		auto* manipulator = dynamic_cast<PointBasedAnnotationManipulator*>(panel->shotArrows(0)[0]->manipulator());
		const PointList before = strategy->p_shotTargetPoints(0)->value();
		// Setting the points directly bypasses the manipulator, so the arrow and the strategy now
		// disagree on purpose. Had the hover or the null event stored anything, the parameter
		// would hold (1, 2, 0) and (3, 4, 0) instead of the old points.
		panel->shotArrows(0)[0]->annotation()->setPoints({Eigen::Vector3d(1, 2, 0), Eigen::Vector3d(3, 4, 0)});
		ManipulatorEvent hover;
		hover.kind = ManipulatorEvent::Hovered;
		panel->onManipulatorEvent(manipulator, &hover);
		panel->onManipulatorEvent(manipulator, nullptr);
		EXPECT_EQ(strategy->p_shotTargetPoints(0)->value(), before);
		ASSERT_TRUE(manipulator->movePoint(1, shotPoint(0, 0.4, 0.4)));
		// A drag stores all points of the arrow, not just the moved one: (1, 2, 0) comes from the
		// direct change above, the second point from movePoint().
		EXPECT_EQ(strategy->p_shotTargetPoints(0)->value(), (PointList{Eigen::Vector3d(1, 2, 0), shotPoint(0, 0.4, 0.4)}));
		EXPECT_EQ(m_shots->focusIndex(), 0) << "shot 1 is marked already";

		// Rays once every shot is marked; "Unset all" then clears every shot and keeps the slots.
		panel->onSceneChanged();
		ASSERT_TRUE(panel->rayLine(5));
		panel->unsetShotsPushButton()->click();
		for (int i = 0; i < 3; ++i)
		{
			EXPECT_TRUE(strategy->p_shotTargetPoints(i)->value().empty());
			EXPECT_TRUE(panel->shotArrows(i).empty());
			EXPECT_FALSE(panel->isShotAnnotated(i));
			for (int a = 0; a < 3; ++a)
				EXPECT_FALSE(panel->epipolarLine(a, i));
		}
		EXPECT_EQ(panel->rayLineCount(), 6);
		for (int k = 0; k < 6; ++k)
			EXPECT_FALSE(panel->rayLine(k));
		EXPECT_EQ(panel->volumeArrows("volTargetPoints").size(), 1u) << "the volume arrow stays";
		EXPECT_EQ(count(*view2D().glView()), bare2D - 3);
	}

	// The rule behind the expected values: the slider is enabled exactly while a volume arrow
	// exists and no second-direction arrow does. Whether points have been placed on either makes
	// no difference.
	TEST_F(PointDirectionPanel, SliderEnabling)
	{
		makePanel();
		QSlider* slider = panel->rotationAngleSlider();
		EXPECT_EQ(slider->minimum(), 0);
		EXPECT_EQ(slider->maximum(), 360);
		EXPECT_TRUE(slider->isEnabled()) << "made with the volume arrow, no second direction stored";
		// Places all points at once instead of clicking them. A failing ASSERT leaves only the
		// lambda, so the test goes on to the slider check; at(0) throws if the arrow is missing.
		auto place = [this](const char* kind, const PointList& points) {
			auto* m = dynamic_cast<PointBasedAnnotationManipulator*>(panel->volumeArrows(kind).at(0)->manipulator());
			ASSERT_TRUE(m->placePoints(points));
		};
		auto drag = [this](const char* kind) {
			auto* m = dynamic_cast<PointBasedAnnotationManipulator*>(panel->volumeArrows(kind).at(0)->manipulator());
			ASSERT_TRUE(m->movePoint(1, Eigen::Vector3d(1, 1, 1)));
		};
		const PointList second{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 5, 0)};
		// The steps build on each other and cannot be reordered: dragging needs the arrow placed
		// two steps earlier, and the last unset of the second direction needs the volume arrow to
		// be gone.
		const struct
		{
			const char* what;
			std::function<void()> act;
			bool enabled;
		} steps[] = {
			{"add second direction", [&] { panel->addSecondDirectionPushButton()->click(); }, false},
			{"second direction placed", [&] { place("volSecondDirectionPoints", second); }, false},
			{"add volume arrow", [&] { panel->addVolumePushButton()->click(); }, false},
			{"volume arrow placed", [&] { place("volTargetPoints", volumeTarget); }, false},
			{"unset second direction", [&] { panel->unsetSecondDirectionPushButton()->click(); }, true},
			{"volume arrow dragged", [&] { drag("volTargetPoints"); }, true},
			{"unset volume arrow", [&] { panel->unsetVolumePushButton()->click(); }, false},
			{"unset second without target", [&] { panel->unsetSecondDirectionPushButton()->click(); }, false},
			{"add volume arrow again", [&] { panel->addVolumePushButton()->click(); }, true},
		};
		for (const auto& step : steps)
		{
			step.act();
			EXPECT_EQ(slider->isEnabled(), step.enabled) << step.what;
		}
		EXPECT_TRUE(strategy->p_volumeTargetPoints.value().empty());
		EXPECT_TRUE(strategy->p_volumeSecondDirectionPoints.value().empty());
	}

	TEST_F(PointDirectionPanel, SliderTurnsAboutTheTargetDirection)
	{
		strategy->p_volumeTargetPoints.setValue(volumeTarget);
		makePanel();
		QSlider* slider = panel->rotationAngleSlider();
		ASSERT_TRUE(slider->isEnabled());
		const Eigen::Matrix4d M0 = rigidMotion({0.3, 1, 0.2}, 25.0, {3, -2, 1});
		shotGeometry().setIsoMatrix(M0);
		const Eigen::Vector3d p0 = volumeTarget[0], d = volumeTarget[1] - volumeTarget[0];
		// b is the target direction in the volume and a its image under M0. M0's axis is not
		// parallel to d, so the two differ and the cross product used below is not zero.
		const Eigen::Vector3d b = d.normalized(), a = (M0.topLeftCorner<3, 3>() * d).normalized();

		// At 0: the target point keeps its image and the direction turns onto its image by the
		// shortest arc, so the axis orthogonal to both stays put.
		slider->setValue(1);
		slider->setValue(0);
		const Eigen::Matrix4d N0 = shotGeometry().isoMatrix();
		EXPECT_LT((apply(N0, p0) - apply(M0, p0)).norm(), 1e-9);
		const Eigen::Matrix3d Q = N0.topLeftCorner<3, 3>();
		EXPECT_LT((Q * b - a).norm(), 1e-9);
		EXPECT_LT((Q * b.cross(a).normalized() - b.cross(a).normalized()).norm(), 1e-9);
		EXPECT_LT((Q.transpose() * Q - Eigen::Matrix3d::Identity()).norm(), 1e-9);

		// At 90: a point turned by 90 degrees about the target direction lands where the unturned
		// one did at 0.
		const int changes = geometryChanges;
		slider->setValue(90);
		const Eigen::Matrix4d N90 = shotGeometry().isoMatrix();
		EXPECT_EQ(geometryChanges, changes + 1);
		const Eigen::Matrix3d turn90 = Eigen::AngleAxisd(M_PI / 2, b).toRotationMatrix();
		// The equality means that N90 is N0 after a turn by -90 degrees about the line through p0
		// along b. The three offsets are linearly independent, so the check is not confined to one
		// plane.
		for (const Eigen::Vector3d& w : {Eigen::Vector3d(10, 0, 0), Eigen::Vector3d(0, -7, 4), Eigen::Vector3d(1, 2, 3)})
			EXPECT_LT((apply(N90, p0 + turn90 * w) - apply(N0, p0 + w)).norm(), 1e-9);

		// The way there does not matter.
		slider->setValue(10);
		slider->setValue(90);
		EXPECT_LT((shotGeometry().isoMatrix() - N90).cwiseAbs().maxCoeff(), 1e-9);

		// Without two target points, with coincident ones, or without cone-beam metadata: logged,
		// nothing changes.
		struct Case
		{
			PointList points;
			const char* message;
			bool dropMetadata;
		};
		const Case cases[] = {
			{{}, "Cannot rotate volume without volume target points", false},
			{{p0}, "Cannot rotate volume without volume target points", false},
			{{p0, p0}, "Cannot rotate volume about coincident volume target points", false},
			{volumeTarget, "Cannot rotate volume: the shots carry no cone-beam geometry", true},
		};
		// The slider gets 27, 34, 41 and 48, each different from its current value, so every case
		// really triggers the handler.
		int value = 20;
		for (const Case& c : cases)
		{
			strategy->p_volumeTargetPoints.setValue(c.points);
			const int before = geometryChanges;
			// A copy, taken while the metadata is still attached, to compare with after the
			// refused move.
			const Eigen::Matrix4d iso = shotGeometry().isoMatrix();
			std::unique_ptr<DataComponentBase> metadata;
			if (c.dropMetadata)
				metadata = m_shots->components().take(CT::ConeBeamMetadata::get(*m_shots));
			{
				Log::Capture log(Log::Debug);
				slider->setValue(value += 7);
				EXPECT_EQ(log.count(c.message), 1u) << c.message;
				EXPECT_EQ(log.entries(pointDirectionLogCategory, Log::Error).size(), 1u);
			}
			if (metadata)
				m_shots->components().add(std::unique_ptr<CT::ConeBeamMetadata>(static_cast<CT::ConeBeamMetadata*>(metadata.release())));
			EXPECT_EQ(geometryChanges, before);
			EXPECT_EQ(shotGeometry().isoMatrix(), iso) << c.message;
		}
	}

	// Here the registration controller makes the panel and drives it: no test code calls
	// setAnnotationsVisible() or onSceneChanged(), so the arrows and the scene update show that
	// the controller does so.
	TEST_F(PointDirectionPanel, RegistrationPanelShowsItInModeOne)
	{
		storeMarks(false);
		focus(0);
		algorithm->p_initializationMode.setValue(XRay2D3DRegistrationAlgorithm::PointDirection);
		const int in2D = count(*view2D().glView());
		// Not used by name again; declared ahead of the factory and the controller, it outlives
		// both.
		RegisteredControllerFactory registered;
		CT::CTAlgorithmControllerFactory factory;
		std::unique_ptr<CT::XRay2D3DRegistrationAlgorithmController> registration(dynamic_cast<CT::XRay2D3DRegistrationAlgorithmController*>(factory.create(algorithm.get())));
		ASSERT_TRUE(registration);
		registration->setMainWindow(&window);
		registration->init();

		auto* shown = dynamic_cast<Panel*>(registration->initializationPanel(1));
		ASSERT_TRUE(shown);
		// isHidden() reads the panel's own flag. isVisible() would also be false if merely a
		// parent window were not on screen.
		EXPECT_FALSE(shown->isHidden());
		EXPECT_EQ(registration->initializationCombo()->currentIndex(), 1);
		EXPECT_EQ(registration->initializationCombo()->itemText(1), "Point + Direction");
		ASSERT_EQ(shown->shotArrows(0).size(), 1u);
		EXPECT_TRUE(shown->shotArrows(0)[0]->visible() && shown->volumeArrows("volTargetPoints").at(0)->visible());
		EXPECT_FALSE(shown->shotArrows(1)[0]->visible());

		// A custom strategy installed later leaves the panel's strategy and its marks alone, and a
		// geometry change reaches the panel as a scene change.
		const PointList marks = strategy->p_shotTargetPoints(1)->value();
		algorithm->setCustomInitialization(std::make_unique<CT::XRay2D3DRegistrationInitializationPointDirection>(*algorithm));
		// The panel keeps the plain pointer it was given, so the algorithm must go on holding the
		// same strategy object after a custom one is installed.
		EXPECT_EQ(algorithm->initPointDirection(), strategy);
		EXPECT_EQ(strategy->p_shotTargetPoints(1)->value(), marks);
		algorithm->signalGeometryChanged.emitSignal();
		EXPECT_TRUE(shown->shot0DirectionArrow());

		// Leaving the mode only hides the panel and its arrows; the arrow can still be queried
		// below. The view objects are gone only once the controller is destroyed, which the final
		// count checks.
		registration->initializationCombo()->setCurrentIndex(0);
		EXPECT_TRUE(shown->isHidden());
		EXPECT_FALSE(shown->volumeArrows("volTargetPoints")[0]->visible());
		registration.reset();
		EXPECT_EQ(count(*view2D().glView()), in2D);
	}
}

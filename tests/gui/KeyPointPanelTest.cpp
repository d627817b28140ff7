// The key-point initialisation panel and its rows on a registration of blank shots with a known
// legacy geometry. Points are placed by clicks at the window positions of known world points;
// what they store, the rays and the pose they give are checked against the shots' projection
// geometry (rays through the volume point that was projected into the shot, and the pose the
// shot points were projected under).
#include "geometry/PointProjection.h"
#include "gui/KeyPointWidgetInternal.h"
#include "gui/XRay2D3DRegistrationInitializationKeyPointsController.h"
#include "host/core/LogCapture.h"
#include "host/gui/AnnotationModel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlAnnotations.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/QtHelpers.h"
#include "host/lib/Pose.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "registration/XRay2D3DRegistrationInitializationKeyPoints.h"
#include "tests/gui/ViewClicks.h"
#include "tests/registration/RegistrationFixtures.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace Kestrion::Test
{
	using CT::XRay2D3DRegistrationAlgorithm;
	using KeyPointsPanel = CT::XRay2D3DRegistrationInitializationKeyPointsController;
	using Row = CT::internal::KeyPointWidgetInternal;

	namespace
	{
		/// A strategy of another kind than key points.
		class OtherStrategy : public CT::XRay2D3DRegistrationInitialization
		{
		public:
			std::optional<Result> initialize(CT::ConeBeamGeometry&, SharedImageSet&, const SharedImageSet&, MaskEditor*) override { return std::nullopt; }
			bool canInitialize() const override { return false; }
		};



		PointBasedAnnotationManipulator& pointManipulator(Row::PointObject& point) { return *static_cast<PointBasedAnnotationManipulator*>(point.manipulator()); }

		double distanceToLine(const Eigen::Vector3d& p, const GlLine& line)
		{
			const Eigen::Vector3d a = line.points().at(0), b = line.points().at(1);
			return (p - a).cross(b - a).norm() / (b - a).norm();
		}

		class KeyPointPanelTest : public CT::RegistrationTest::RegistrationFixture
		{
		protected:
			void TearDown() override
			{
				panel.reset();
				algorithm.reset();
				QtHelpers::clearScriptedAnswers();
				RegistrationFixture::TearDown();
			}

			/// `n` blank shots and a small volume, both held by the window's data model.
			void build(int n)
			{
				std::vector<Eigen::Vector2i> sizes(size_t(n), Eigen::Vector2i(32, 32));
				m_volume = static_cast<SharedImageSet*>(window.dataModel()->add(phantom(16, 90.0)));
				m_shots = static_cast<SharedImageSet*>(window.dataModel()->add(blankShots(sizes)));
				ASSERT_TRUE(m_volume && m_shots);
				algorithm = std::make_unique<XRay2D3DRegistrationAlgorithm>(*m_shots, *m_volume);
				showPlane(view2D());
			}

			void makePanel(ViewGroup* group = nullptr)
			{
				panel = std::make_unique<KeyPointsPanel>(nullptr, view2D(), group ? *group : *window.displayWidget()->viewGroup(0), *strategy(), window);
			}

			CT::XRay2D3DRegistrationInitializationKeyPoints* strategy() const { return algorithm->initKeyPoints(); }
			ImageView2D& view2D() const { return *window.displayWidget()->view2D(0); }
			InteractiveView& groupView() const { return *window.displayWidget()->viewGroup(0)->views()[0]; }
			int focus() const { return m_shots->focusIndex(); }
			void setFocus(int i)
			{
				Selection s;
				s.setSingle(i);
				m_shots->setSelection(s);
			}

			/// World point x as annotated on shot j: its image coordinates, z = 0.
			Eigen::Vector3d annotation(int j, const Eigen::Vector3d& x) const
			{
				const Eigen::Vector2d t = CT::Utils::project(*m_shots, j, {x}, ImageMath::TextureCoordinates).at(0);
				const Eigen::Vector4d b = CT::Utils::textureToImageMatrix(*m_shots->get(j)) * Eigen::Vector4d(t.x(), t.y(), 0.0, 1.0);
				return Eigen::Vector3d(b.x(), b.y(), 0.0);
			}

			/// Places the row's pending points by clicks: x as seen in every shot, then in the volume.
			void placeByClicks(Row& row, const Eigen::Vector3d& x, const Eigen::Vector3d& seen)
			{
				for (int j = 0; j < m_shots->size(); ++j)
				{
					ASSERT_EQ(focus(), j) << "the focus follows the placements";
					clickAt(view2D(), annotation(j, seen));
					EXPECT_FALSE(row.shotPending(j));
				}
				showPlane(groupView(), x.z());
				clickAt(groupView(), x);
			}

			std::vector<std::string> rowNames() const
			{
				std::vector<std::string> names;
				for (Row* r : panel->rows())
					names.push_back(r->name());
				return names;
			}

			Row& onlyRow() const
			{
				const auto rows = panel->rows();
				EXPECT_EQ(rows.size(), 1u);
				return *rows.at(0);
			}

			MainWindowBase window;
			SharedImageSet* m_volume = nullptr;
			SharedImageSet* m_shots = nullptr;
			std::unique_ptr<XRay2D3DRegistrationAlgorithm> algorithm;
			std::unique_ptr<KeyPointsPanel> panel;
			const Eigen::Vector3d x0{4.0, -3.0, 2.0};
		};
	}

	TEST_F(KeyPointPanelTest, RowsFollowTheStoredNamesAndNumberNewOnes)
	{
		build(2);
		strategy()->setShotKeyPoint(1, "b", Eigen::Vector3d(1, 1, 0));
		strategy()->setShotKeyPoint(0, "2", Eigen::Vector3d(0, 1, 0));
		strategy()->setVolumeKeyPoint("a", x0);
		makePanel();
		EXPECT_EQ(panel->name(), "Key Points");
		EXPECT_EQ(panel->initializationMode(), 2);
		EXPECT_EQ(rowNames(), (std::vector<std::string>{"2", "a", "b"}));
		// The rows come first in the layout, above the name field.
		auto* layout = qobject_cast<QVBoxLayout*>(panel->layout());
		ASSERT_TRUE(layout);
		for (int k = 0; k < 3; ++k)
			EXPECT_EQ(layout->itemAt(k)->widget(), panel->rows()[size_t(k)]);
		EXPECT_EQ(layout->itemAt(3)->widget(), panel->nameField());
		EXPECT_EQ(panel->keyPointCounter(), 2);
		EXPECT_EQ(panel->nameField()->placeholderText(), "2");
		// A refreshed row shows the stored positions only.
		Row& b = *panel->rows()[2];
		EXPECT_FALSE(b.shotPoint(0));
		EXPECT_FALSE(b.shotButton(0)->isChecked());
		ASSERT_TRUE(b.shotPoint(1));
		EXPECT_EQ(*b.shotPoint(1)->annotation()->point(), Eigen::Vector3d(1, 1, 0));
		EXPECT_FALSE(b.volumePoint());
		EXPECT_TRUE(panel->rows()[1]->volumePoint());

		QTest::mouseClick(panel->addKeyPointButton(), Qt::LeftButton);
		EXPECT_EQ(rowNames(), (std::vector<std::string>{"2", "a", "b", "3"}));
		EXPECT_EQ(layout->itemAt(3)->widget(), panel->rows()[3]);
		EXPECT_EQ(panel->nameField()->placeholderText(), "3");
		// A new row waits for placement everywhere; the next scene change drops it again.
		Row& added = *panel->rows()[3];
		for (int i = 0; i < 2; ++i)
		{
			EXPECT_TRUE(added.shotPending(i));
			EXPECT_TRUE(added.shotPoint(i)->manipulator()->placementMode());
		}
		EXPECT_TRUE(added.volumePoint()->manipulator()->placementMode());
		panel->onSceneChanged();
		EXPECT_EQ(rowNames(), (std::vector<std::string>{"2", "a", "b"}));

		// A typed name that exists already is refused; the field keeps it.
		QTest::keyClicks(panel->nameField(), "a");
		{
			Log::Capture log;
			QTest::mouseClick(panel->addKeyPointButton(), Qt::LeftButton);
			EXPECT_EQ(log.count("Key already present"), 1u);
		}
		EXPECT_EQ(panel->rows().size(), 3u);
		EXPECT_EQ(panel->nameField()->text(), "a");
	}

	TEST_F(KeyPointPanelTest, OnlyCanonicalNumbersMoveTheCounter)
	{
		build(1);
		const struct
		{
			const char* name;
			int counter;
		} cases[] = {{"007", 0}, {"12345678901", 0}, {"-4", 0}, {"x9", 0}, {"41", 41}};
		for (const auto& c : cases)
		{
			strategy()->setVolumeKeyPoint(c.name, x0);
			makePanel();
			EXPECT_EQ(panel->keyPointCounter(), c.counter) << c.name;
			EXPECT_EQ(rowNames(), std::vector<std::string>{c.name});
			panel.reset();
			strategy()->unsetVolumeKeyPoint(c.name);
		}
	}

	TEST_F(KeyPointPanelTest, NamesTakeLettersAndDigitsOnly)
	{
		build(1);
		makePanel();
		QTest::keyClicks(panel->nameField(), "a b-");
		QKeyEvent umlaut(QEvent::KeyPress, Qt::Key_Adiaeresis, Qt::NoModifier, QString::fromUtf8("\xc3\xa4"));
		QApplication::sendEvent(panel->nameField(), &umlaut);
		QTest::keyClicks(panel->nameField(), "Z9");
		EXPECT_EQ(panel->nameField()->text(), "abZ9");
	}

	TEST_F(KeyPointPanelTest, ClicksPlaceKeyPointsThatGiveThePose)
	{
		build(2);
		makePanel();
		const Eigen::Matrix4d truth = Pose::eulerToMat(Eigen::Vector3d(3.0, -2.0, 1.5), Eigen::Vector3d(4.0, -3.0, 5.0));
		const std::vector<Eigen::Vector3d> points{{20.0, 0.0, 0.0}, {0.0, 25.0, 5.0}, {-15.0, -10.0, 20.0}, {5.0, -20.0, -15.0}};
		for (size_t k = 0; k < points.size(); ++k)
		{
			QTest::mouseClick(panel->addKeyPointButton(), Qt::LeftButton);
			Row& row = *panel->rows().back();
			placeByClicks(row, points[k], (truth * points[k].homogeneous()).head<3>());
			const std::string name = std::to_string(k + 1);
			EXPECT_EQ(row.name(), name);
			ASSERT_TRUE(strategy()->volumeKeyPoints().count(name));
			EXPECT_LT((strategy()->volumeKeyPoints().at(name)->value() - points[k]).norm(), 1e-9);
			for (int j = 0; j < 2; ++j)
				EXPECT_LT((strategy()->p_shotKeyPoint(j, name)->value() - annotation(j, (truth * points[k].homogeneous()).head<3>())).head<2>().norm(), 1e-9) << k << " " << j << " " << strategy()->p_shotKeyPoint(j, name)->value().transpose();
			// Each shot shows the epipolar line of the other shot's point, through the point.
			for (int a = 0; a < 2; ++a)
			{
				Row::LineObject* line = row.epipolarLine(a, 1 - a);
				ASSERT_TRUE(line) << a;
				EXPECT_LT(distanceToLine(*row.shotPoint(a)->annotation()->point(), *line->annotation()), 0.05);
				EXPECT_FALSE(row.epipolarLine(a, a));
			}
		}
		EXPECT_EQ(panel->rows().size(), 4u);
		EXPECT_EQ(focus(), 1) << "no row waits in shot 0";
		// A scene change keeps every placed row as it is.
		panel->onSceneChanged();
		EXPECT_EQ(rowNames(), (std::vector<std::string>{"1", "2", "3", "4"}));

		const Eigen::Matrix4d iso = algorithm->shotsWithGeomGeom().isoMatrix();
		algorithm->p_initializationMode.setValue(XRay2D3DRegistrationAlgorithm::KeyPoints);
		const size_t history = algorithm->history().size();
		for (int i = 0; i < 2; ++i)
			EXPECT_FALSE(panel->rows()[0]->targetRay(i)) << "no rays before initialisation";
		ASSERT_TRUE(algorithm->initialize());
		EXPECT_EQ(algorithm->history().size(), history + 1);
		const Eigen::Affine3d error((iso * truth).inverse() * algorithm->shotsWithGeomGeom().isoMatrix());
		EXPECT_LT(error.translation().norm(), 0.1);
		EXPECT_LT(Eigen::AngleAxisd(error.rotation()).angle() * 180.0 / M_PI, 0.05);

		// Rays appear once initialised, from the source through the shot point: at the found pose
		// they pass through the volume point.
		panel->afterInitialization();
		for (size_t k = 0; k < points.size(); ++k)
			for (int i = 0; i < 2; ++i)
			{
				Row::LineObject* ray = panel->rows()[k]->targetRay(i);
				ASSERT_TRUE(ray);
				EXPECT_TRUE(ray->visible());
				EXPECT_TRUE(window.displayWidget()->viewGroup(0)->views()[3]->glView()->hasObject(ray));
				EXPECT_LT(distanceToLine(points[k], *ray->annotation()), 0.1);
			}
	}

	TEST_F(KeyPointPanelTest, FocusMovesToTheNextShotThatWaits)
	{
		build(3);
		makePanel();
		QTest::mouseClick(panel->addKeyPointButton(), Qt::LeftButton);
		QTest::mouseClick(panel->addKeyPointButton(), Qt::LeftButton);
		Row& a = *panel->rows()[0];
		Row& b = *panel->rows()[1];
		const auto place = [&](Row& row, int shot) { ASSERT_TRUE(pointManipulator(*row.shotPoint(shot)).placePoint(annotation(shot, x0))); };
		const struct
		{
			Row* row;
			int shot;
			int focus;
		} steps[] = {
			{&a, 0, 0}, // b still waits in shot 0
			{&b, 0, 1},
			{&a, 1, 1},
			{&b, 1, 2},
		};
		for (const auto& s : steps)
		{
			place(*s.row, s.shot);
			EXPECT_EQ(focus(), s.focus) << s.row->name() << " " << s.shot;
		}
		// b waits in shot 0 again: completing the last shot wraps round to it.
		QTest::mouseClick(b.shotButton(0), Qt::LeftButton);
		QTest::mouseClick(b.shotButton(0), Qt::LeftButton);
		EXPECT_TRUE(b.shotPending(0));
		place(a, 2);
		EXPECT_EQ(focus(), 2);
		place(b, 2);
		EXPECT_EQ(focus(), 0);
		// Without a row waiting in the next shot, the focus stays.
		place(b, 0);
		EXPECT_EQ(focus(), 0);
	}

	TEST_F(KeyPointPanelTest, RowShowsTheFocusedShotOnly)
	{
		build(3);
		const Eigen::Vector3d x(2.0, 1.0, -3.0);
		for (int j = 0; j < 3; ++j)
			strategy()->setShotKeyPoint(j, "k", annotation(j, x));
		strategy()->setVolumeKeyPoint("k", x);
		algorithm->p_initialized.setValue(true);
		makePanel();
		panel->afterInitialization();
		Row& row = onlyRow();
		for (int i = 0; i < 3; ++i)
		{
			ASSERT_TRUE(row.shotPoint(i) && row.errorLine(i) && row.targetRay(i));
			// At the true pose the forward projection meets the shot point.
			const auto& e = row.errorLine(i)->annotation()->points();
			EXPECT_LT((e[0] - e[1]).norm(), 1e-6);
			EXPECT_LT(distanceToLine(x, *row.targetRay(i)->annotation()), 1e-6);
		}
		for (int f : {1, 2, 0})
		{
			setFocus(f);
			for (int i = 0; i < 3; ++i)
			{
				EXPECT_EQ(row.shotPoint(i)->visible(), i == f);
				EXPECT_EQ(row.errorLine(i)->visible(), i == f);
				EXPECT_TRUE(row.targetRay(i)->visible());
				for (int j = 0; j < 3; ++j)
				{
					Row::LineObject* line = row.epipolarLine(i, j);
					EXPECT_EQ(line != nullptr, i != j) << "every other shot's line is drawn";
					if (line)
					{
						EXPECT_EQ(line->visible(), i == f) << i << j;
					}
				}
			}
			EXPECT_TRUE(row.volumePoint()->visible());
		}
		// Hiding through the toggle hides everything; showing brings back the focused shot's.
		QTest::mouseClick(panel->toggleAnnotationsButton(), Qt::LeftButton);
		EXPECT_EQ(panel->toggleAnnotationsButton()->text(), "Show annotations");
		EXPECT_FALSE(row.volumePoint()->visible() || row.targetRay(1)->visible() || row.shotPoint(0)->visible() || row.errorLine(0)->visible());
		setFocus(1);
		EXPECT_FALSE(row.shotPoint(1)->visible());
		QTest::mouseClick(panel->toggleAnnotationsButton(), Qt::LeftButton);
		EXPECT_EQ(panel->toggleAnnotationsButton()->text(), "Hide annotations");
		EXPECT_TRUE(row.volumePoint()->visible() && row.targetRay(0)->visible() && row.shotPoint(1)->visible() && row.errorLine(1)->visible());
		EXPECT_FALSE(row.shotPoint(0)->visible());

		// Unchecking shot 2 takes its point, ray, error line and key point away, and every
		// epipolar line shown in the other shots.
		QTest::mouseClick(row.shotButton(2), Qt::LeftButton);
		EXPECT_FALSE(row.shotPoint(2) || row.targetRay(2) || row.errorLine(2));
		EXPECT_FALSE(strategy()->p_shotKeyPoint(2, "k"));
		for (int a = 0; a < 2; ++a)
			for (int i = 0; i < 3; ++i)
				EXPECT_FALSE(row.epipolarLine(a, i)) << a << i;
		EXPECT_TRUE(row.shotPoint(0) && row.targetRay(0));

		// The reset button (named, with a tooltip: icon themes may have no icon for it): focus on
		// shot 0, every point pending, nothing stored.
		EXPECT_EQ(row.resetButton()->text(), "Reset");
		EXPECT_EQ(row.removeButton()->text(), "Remove");
		EXPECT_FALSE(row.resetButton()->toolTip().isEmpty() || row.removeButton()->toolTip().isEmpty());
		QTest::mouseClick(row.resetButton(), Qt::LeftButton);
		EXPECT_EQ(focus(), 0);
		for (int i = 0; i < 3; ++i)
		{
			EXPECT_TRUE(row.shotPending(i));
			EXPECT_TRUE(row.shotButton(i)->isChecked());
			EXPECT_FALSE(strategy()->p_shotKeyPoint(i, "k"));
			EXPECT_FALSE(row.targetRay(i));
		}
		EXPECT_TRUE(row.volumePoint()->manipulator()->placementMode());
		EXPECT_TRUE(strategy()->volumeKeyPoints().empty());

		// The remove icon deletes the row once the event loop runs.
		QTest::mouseClick(row.removeButton(), Qt::LeftButton);
		QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
		EXPECT_TRUE(panel->rows().empty());
	}

	TEST_F(KeyPointPanelTest, RowIgnoresEventsWithoutPositionAndSurvivesRemoval)
	{
		build(2);
		strategy()->setShotKeyPoint(1, "k", annotation(1, x0));
		strategy()->setVolumeKeyPoint("k", x0);
		// A group without a 3D view: the rays are skipped.
		ViewGroup slicesOnly(nullptr, false);
		makePanel(&slicesOnly);
		Row& row = onlyRow();
		QTest::mouseClick(row.shotButton(0), Qt::LeftButton);
		ASSERT_TRUE(row.shotPending(0));
		int told = 0;
		row.shotKeyPointSet.connect([&](int) { ++told; });
		// An event for the pending point, which has no position: nothing is stored or told.
		ManipulatorEvent released;
		released.kind = ManipulatorEvent::Released;
		row.onManipulatorEvent(row.shotPoint(0)->manipulator(), &released);
		row.onManipulatorEvent(row.shotPoint(0)->manipulator(), nullptr);
		EXPECT_TRUE(row.shotPending(0));
		EXPECT_FALSE(strategy()->p_shotKeyPoint(0, "k"));
		EXPECT_EQ(told, 0);

		algorithm->p_initialized.setValue(true);
		panel->afterInitialization();
		EXPECT_FALSE(row.targetRay(1));
		EXPECT_TRUE(row.errorLine(1));

		// The user removes the placed points: their key points go, and the manipulators that
		// report the removal outlive their own report.
		pointManipulator(*row.shotPoint(1)).remove();
		EXPECT_FALSE(row.shotPoint(1) || row.errorLine(1));
		EXPECT_FALSE(row.shotButton(1)->isChecked());
		EXPECT_FALSE(strategy()->p_shotKeyPoint(1, "k"));
		EXPECT_EQ(told, 1);
		pointManipulator(*row.volumePoint()).remove();
		EXPECT_FALSE(row.volumePoint());
		EXPECT_TRUE(strategy()->volumeKeyPoints().empty());
		QCoreApplication::processEvents();
		panel->onSceneChanged();
		EXPECT_TRUE(panel->rows().empty());
		panel.reset();
	}

	TEST_F(KeyPointPanelTest, SceneChangesFromARowsOwnHandlerLeaveItAlive)
	{
		build(2);
		strategy()->setShotKeyPoint(0, "k", annotation(0, x0));
		makePanel();
		// A host that refreshes its panels on every parameter change, synchronously.
		algorithm->signalParametersChanged.connect([this] { panel->onSceneChanged(); });
		Row& row = onlyRow();
		// Unchecking the only stored shot leaves the key point without positions: the refresh
		// inside the handler must not delete the row under it.
		QTest::mouseClick(row.shotButton(0), Qt::LeftButton);
		EXPECT_FALSE(strategy()->p_shotKeyPoint(0, "k"));
		QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
		EXPECT_TRUE(panel->rows().empty());

		strategy()->setShotKeyPoint(1, "m", annotation(1, x0));
		panel->onSceneChanged();
		QTest::mouseClick(onlyRow().removeButton(), Qt::LeftButton);
		QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
		EXPECT_TRUE(panel->rows().empty());
		EXPECT_TRUE(strategy()->shotKeyPoints[1].empty());
	}

	TEST_F(KeyPointPanelTest, ImportAnsweredNoTakesTheVolumePointOnly)
	{
		build(2);
		AnnotationModel& model = *window.annotationModel();
		auto* p = static_cast<GlPoint*>(model.add(std::make_unique<GlPoint>(Eigen::Vector3d(1, 2, 0)), m_shots));
		p->setName("P");
		model.add(std::make_unique<GlLine>(), m_shots);
		auto* q = static_cast<GlPoint*>(model.add(std::make_unique<GlPoint>(x0), m_volume));
		q->setName("Q");
		makePanel();
		ASSERT_TRUE(panel->loadAnnotationsButton()->isEnabled());
		QtHelpers::scriptAnswer(false);
		QTest::mouseClick(panel->loadAnnotationsButton(), Qt::LeftButton);
		EXPECT_EQ(QtHelpers::scriptedAnswers(), 0) << "the panel asked";
		EXPECT_EQ(rowNames(), std::vector<std::string>{"P"});
		EXPECT_EQ(strategy()->volumeKeyPoints().at("P")->value(), x0);
		for (int i = 0; i < 2; ++i)
			EXPECT_FALSE(strategy()->p_shotKeyPoint(i, "P"));
		EXPECT_FALSE(q->visible());
		EXPECT_TRUE(p->visible());
	}

	TEST_F(KeyPointPanelTest, ImportCleansNamesAndKeepsShotsApart)
	{
		build(2);
		AnnotationModel& model = *window.annotationModel();
		const auto add = [&](const Data* data, const std::string& name, const Eigen::Vector3d& at, int frame) {
			GlAnnotation* a = model.add(std::make_unique<GlPoint>(at), data);
			a->setName(name);
			model.setFrameOf(a, frame);
		};
		// "left/1" is annotated on both shots and the volume; "x" on a shot that is not known;
		// "a b" names a volume point without a shot annotation beside it.
		add(m_shots, "left/1", Eigen::Vector3d(1, 0, 0), 1);
		add(m_shots, "x \xc3\xa4", Eigen::Vector3d(3, 0, 0), -1);
		add(m_shots, "left/1", Eigen::Vector3d(2, 0, 0), 0);
		add(m_volume, "left/1", x0, -1);
		add(m_volume, "paired", Eigen::Vector3d(1, 1, 1), -1);
		model.add(std::make_unique<GlLine>(), m_volume);
		add(m_volume, "a b", Eigen::Vector3d(2, 2, 2), -1);
		makePanel();
		QtHelpers::scriptAnswer(true);
		Log::Capture log;
		QTest::mouseClick(panel->loadAnnotationsButton(), Qt::LeftButton);
		EXPECT_EQ(rowNames(), (std::vector<std::string>{"left1", "x", "ab"}));
		EXPECT_EQ(strategy()->p_shotKeyPoint(1, "left1")->value(), Eigen::Vector3d(1, 0, 0));
		EXPECT_EQ(strategy()->p_shotKeyPoint(0, "left1")->value(), Eigen::Vector3d(2, 0, 0));
		EXPECT_EQ(strategy()->volumeKeyPoints().at("left1")->value(), x0);
		// A volume point pairs with the shot point of its place in the list, whose name it takes.
		EXPECT_EQ(strategy()->volumeKeyPoints().at("x")->value(), Eigen::Vector3d(1, 1, 1));
		EXPECT_EQ(strategy()->volumeKeyPoints().at("ab")->value(), Eigen::Vector3d(2, 2, 2));
		EXPECT_EQ(log.count("The shot of annotation x is unknown: its point is not imported"), 1u);
		EXPECT_FALSE(strategy()->p_shotKeyPoint(0, "x") || strategy()->p_shotKeyPoint(1, "x"));
		for (const auto& entry : strategy()->volumeKeyPoints())
			EXPECT_EQ(entry.first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);

		// A second import meets the names it made: refused at the first one.
		log.clear();
		QtHelpers::scriptAnswer(true);
		QTest::mouseClick(panel->loadAnnotationsButton(), Qt::LeftButton);
		EXPECT_EQ(log.count("Key already present"), 1u);
		EXPECT_EQ(panel->rows().size(), 3u);
	}

	TEST_F(KeyPointPanelTest, OtherStrategiesGiveAnInertPanel)
	{
		build(1);
		OtherStrategy other;
		Log::Capture log;
		KeyPointsPanel inert(nullptr, view2D(), *window.displayWidget()->viewGroup(0), other, window);
		EXPECT_EQ(log.count("Invalid argument passed to constructor for keypoints initialization"), 1u);
		EXPECT_FALSE(inert.addKeyPointButton() || inert.nameField());
		inert.onSceneChanged();
		EXPECT_EQ(log.count("Keypoints initialization mis-constructed"), 1u);
		inert.setAnnotationsVisible(false);
		inert.onShotKeypointsSet(0);
		EXPECT_TRUE(inert.rows().empty());
	}

	TEST_F(KeyPointPanelTest, ClearAllEmptiesTheStrategy)
	{
		build(2);
		for (const char* name : {"a", "b"})
		{
			strategy()->setShotKeyPoint(0, name, Eigen::Vector3d(0, 0, 0));
			strategy()->setVolumeKeyPoint(name, x0);
		}
		makePanel();
		ASSERT_EQ(panel->rows().size(), 2u);
		const size_t objects = view2D().glView()->objects().size();
		EXPECT_GT(objects, 0u);
		QTest::mouseClick(panel->clearAllButton(), Qt::LeftButton);
		EXPECT_TRUE(panel->rows().empty());
		EXPECT_TRUE(strategy()->volumeKeyPoints().empty());
		EXPECT_TRUE(strategy()->shotKeyPoints[0].empty());
		EXPECT_TRUE(view2D().glView()->objects().empty());
		// What stays is the display's own drawing of the volume in the 3D view.
		for (InteractiveView* v : window.displayWidget()->viewGroup(0)->views())
			for (GlObject* object : v->glView()->objects())
				EXPECT_EQ(object->typeName(), "GlVolumePlanes");
		EXPECT_EQ(panel->keyPointCounter(), 0);
	}
}

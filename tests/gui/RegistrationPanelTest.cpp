// The X-ray 2D/3D registration panel and its mesh variant on real registrations of small blank
// shots: the views it takes or adds, the mode combo and its panels, the matrix tab, one DRR per
// shot with its pose interactions, the parameter editor, the initialisation button, the custom
// panel, the close after lost data, and the embedded panels that come and go with it.
#include "gui/ConeBeamDisplayOptions.h"
#include "gui/ConeBeamGeometryController.h"
#include "gui/Gl2D3DRegistrationController.h"
#include "gui/HistoryEntryTableModel.h"
#include "gui/Mesh2D3DRegistrationController.h"
#include "gui/XRay2D3DRegistrationAlgorithmController.h"
#include "gui/XRay2D3DRegistrationManualInitializationController.h"
#include "host/core/LogCapture.h"
#include "host/gui/AnnotationModel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlAnnotations.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/OptimizationDialog.h"
#include "host/gui/TransformationMatrixWidget.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/Mesh.h"
#include "host/lib/Optimizer.h"
#include "registration/Eos2D3DRegistrationAlgorithm.h"
#include "registration/Gl2D3DRegistration.h"
#include "registration/Mesh2D3DRegistrationAlgorithm.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "tests/gui/GuiPanelSupport.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/registration/RegistrationFixtures.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace Kestrion::Test
{
	using CT::XRay2D3DRegistrationAlgorithm;
	using Panel = CT::XRay2D3DRegistrationAlgorithmController;
	using PoseInteraction = CT::XRay2D3DRegistrationManualInitializationController::ManualInitializationViewInteraction;

	namespace
	{
		// Restricts the captured log to warnings the panel itself raises, so that a warning from
		// another category cannot change the count in the refused initialisation below.
		constexpr const char* logCategory = "CT.XRay2D3DRegistration.Controller";

		/// A custom strategy that moves the volume by a fixed shift, or cannot initialise at all.
		class ShiftStrategy : public CT::XRay2D3DRegistrationInitialization
		{
		public:
			explicit ShiftStrategy(bool ready)
				: ready(ready)
			{
			}
			// Ignores the geometry, shots, volume and mask editor it is given, so the outcome
			// depends on the flag alone. An empty optional is the way a strategy reports that it
			// has no pose to offer.
			std::optional<Result> initialize(CT::ConeBeamGeometry&, SharedImageSet&, const SharedImageSet&, MaskEditor*) override
			{
				if (!ready)
					return std::nullopt;
				Result r;
				// Only the translation column is written; the other entries keep what Result
				// starts with. The shift is non-zero on each axis, so an applied result is bound
				// to differ from the pose before it.
				r.transformation.topRightCorner<3, 1>() = Eigen::Vector3d(5.0, -3.0, 2.0);
				return r;
			}
			// Answers with the same flag that initialize() tests, so the query and the attempt
			// cannot disagree.
			bool canInitialize() const override { return ready; }
			bool ready;
		};

		/// A custom panel that counts what the registration panel asks of it.
		class SpyPanel : public CT::XRay2D3DRegistrationInitializationController
		{
		public:
			SpyPanel(ImageView2D& view, ViewGroup& group, CT::XRay2D3DRegistrationInitialization& strategy, MainWindowBase& window)
				: XRay2D3DRegistrationInitializationController(nullptr, view, group, strategy, window)
			{
			}
			std::string name() override { return "Spy"; }
			// A counter rather than a flag: the tests need to see one call after a successful
			// initialisation and no further call after a refused one.
			void afterInitialization() override { ++initializations; }
			void onSceneChanged() override { ++sceneChanges; }
			// Keeps the last value passed. The field starts as false, so reading true proves that
			// the panel was told to show its annotations.
			void setAnnotationsVisible(bool visible) override { annotationsShown = visible; }
			int initializations = 0;
			int sceneChanges = 0;
			bool annotationsShown = false;
		};

		/// The pose interactions of a view.
		std::vector<PoseInteraction*> poseInteractions(const InteractiveView& view)
		{
			// Picks the matching interactions by dynamic type and keeps the view's order. The
			// pointers are borrowed from the view, so they must not be used after the DRR layout
			// has changed; the tests collect them anew each time.
			std::vector<PoseInteraction*> found;
			for (ViewInteraction* interaction : view.interactions())
				if (auto* pose = dynamic_cast<PoseInteraction*>(interaction))
					found.push_back(pose);
			return found;
		}

		// Compares addresses only and never looks into the data, so it answers whether this very
		// object is shown, not an equal one.
		bool showsIn(const InteractiveView& view, const Data* data)
		{
			const auto& shown = view.visibleData().data();
			return std::find(shown.begin(), shown.end(), data) != shown.end();
		}

		// Holds the window, a volume and three shots in its data model, and a registration on
		// both. Members are destroyed in reverse order of declaration, so the panel and the
		// registration go before the window whose views and data they use.
		class RegistrationPanel : public CT::RegistrationTest::RegistrationFixture
		{
		protected:
			void SetUp() override
			{
				RegistrationFixture::SetUp();
				// The data model takes the ownership and hands back a plain pointer. Both sets
				// therefore live until the model drops them, and a test that removes one sets its
				// pointer to null.
				m_volume = static_cast<SharedImageSet*>(window.dataModel()->add(phantom(16, 90.0)));
				// Three shots of equal size; the test of one DRR per shot relies on this count.
				m_shots = static_cast<SharedImageSet*>(window.dataModel()->add(blankShots({{32, 32}, {32, 32}, {32, 32}})));
				ASSERT_TRUE(m_volume && m_shots);
				algorithm = std::make_unique<XRay2D3DRegistrationAlgorithm>(*m_shots, *m_volume);
				// With a single level, index 0 is the only valid resolution level, which lets the
				// optimiser test use level 1 as one that does not exist.
				algorithm->p_numResolutionLevels.setValue(1);
				// Counts geometry signals from here on. Opening a panel may add to the count, so
				// the tests compare it with a value read just before the step they check.
				algorithm->signalGeometryChanged.connect([this] { ++geometryChanges; });
			}
			void TearDown() override
			{
				// The panel goes first because it refers to the registration. Where a test has
				// moved the registration into the window, both pointers are empty and the resets
				// do nothing.
				panel.reset();
				algorithm.reset();
				RegistrationFixture::TearDown();
			}

			/// The panel the plug-in's factory makes, initialised in the window.
			Panel& open(XRay2D3DRegistrationAlgorithm& registration)
			{
				CT::CTAlgorithmControllerFactory factory;
				panel.reset(dynamic_cast<Panel*>(factory.create(&registration)));
				EXPECT_TRUE(panel);
				// The window has to be known before init(), which takes its views from the
				// window's display or adds new ones there.
				panel->setMainWindow(&window);
				panel->init();
				return *panel;
			}

			// A reference to the geometry the shots carry. Writing through it changes the pose
			// without emitting a signal, so tests that do so emit signalGeometryChanged
			// themselves.
			CT::ConeBeamGeometry& shotGeometry() { return geometry(*m_shots); }
			DisplayWidgetMulti& display() { return *window.displayWidget(); }

			// Declared ahead of the window so that it exists before the window and outlives it;
			// tests that call window.addAlgorithm() expect the window to find the right panel by
			// itself.
			RegisteredControllerFactory registered;
			MainWindowBase window;
			SharedImageSet* m_volume = nullptr;
			SharedImageSet* m_shots = nullptr;
			std::unique_ptr<XRay2D3DRegistrationAlgorithm> algorithm;
			std::unique_ptr<Panel> panel;
			int geometryChanges = 0;
		};
	}

	// Stops after the factory, without setMainWindow() or init(). The accessors must then answer
	// with null, also for each of the four initialisation modes.
	TEST_F(RegistrationPanel, FactoryBuildsTheRegistrationPanelsWithoutViews)
	{
		CT::CTAlgorithmControllerFactory factory;
		std::unique_ptr<AlgorithmController> plain(factory.create(algorithm.get()));
		auto* made = dynamic_cast<Panel*>(plain.get());
		ASSERT_NE(made, nullptr);
		EXPECT_EQ(dynamic_cast<CT::Mesh2D3DRegistrationController*>(made), nullptr);
		EXPECT_EQ(made->registration(), algorithm.get());
		EXPECT_EQ(made->view2D(), nullptr);
		EXPECT_EQ(made->viewGroup(), nullptr);
		EXPECT_EQ(made->initializationPage(), nullptr) << "nothing is built before init()";
		for (int i = 0; i < 4; ++i)
			EXPECT_EQ(made->initializationPanel(i), nullptr);
	}

	TEST_F(RegistrationPanel, OpensOnTheFirstViewsWithFourModesAndThreeTabs)
	{
		Panel& p = open(*algorithm);
		EXPECT_EQ(p.view2D(), display().view2D(0));
		EXPECT_EQ(p.viewGroup(), display().viewGroup(0));
		// The registration works on the very sets that were put into the data model, so the panel
		// borrows the first views. The EOS and compounded volume tests below cover the cases in
		// which it adds its own.
		EXPECT_FALSE(p.ownsView2D() || p.ownsViewGroup());
		EXPECT_EQ(p.view2D()->visibleData().data(), std::vector<Data*>{m_shots});
		// The comparison includes the order: the volume comes first, then the shots.
		for (InteractiveView* view : p.viewGroup()->views())
			EXPECT_EQ(view->visibleData().data(), (std::vector<Data*>{m_volume, m_shots}));
		// The render mode is a component of the shots and not a setting of a view, so it is read
		// from the image set.
		EXPECT_EQ(CT::ConeBeamDisplayOptions::get(m_shots->components()).p_renderMode3d.value(), CT::ConeBeamDisplayOptions::Everything);

		ASSERT_EQ(p.tabs()->count(), 3);
		EXPECT_EQ(p.tabs()->tabText(0), "Initialization");
		EXPECT_EQ(p.tabs()->tabText(1), "Edit X-Ray Geometry");
		EXPECT_EQ(p.tabs()->tabText(2), "History");
		EXPECT_FALSE(p.computeButton()->isEnabled()) << "not initialised yet";

		QComboBox& combo = *p.initializationCombo();
		ASSERT_EQ(combo.count(), 4);
		EXPECT_EQ(combo.itemText(0), "Manual registration");
		// The two middle modes may come without a panel. Their entry then shows the bare index,
		// for example "1", and otherwise the name of the panel.
		for (int i = 1; i < 3; ++i)
			EXPECT_EQ(combo.itemText(i), p.initializationPanel(i) ? QString::fromStdString(p.initializationPanel(i)->name()) : QString::number(i));
		EXPECT_EQ(combo.itemText(3), "Custom");
		ASSERT_NE(dynamic_cast<CT::XRay2D3DRegistrationManualInitializationController*>(p.initializationPanel(0)), nullptr);
		EXPECT_FALSE(p.initializationPanel(0)->isHidden());

		// "Custom" without a panel of its own shows none.
		combo.setCurrentIndex(3);
		// The combo index is written through to the mode parameter: entry 3 gives Custom, and
		// entry 0 further down gives NOOP, the mode behind "Manual registration".
		EXPECT_EQ(algorithm->p_initializationMode.value(), XRay2D3DRegistrationAlgorithm::Custom);
		for (int i = 0; i < 3; ++i)
			if (p.initializationPanel(i))
			{
				EXPECT_TRUE(p.initializationPanel(i)->isHidden()) << i;
			}
		combo.setCurrentIndex(0);
		EXPECT_EQ(algorithm->p_initializationMode.value(), XRay2D3DRegistrationAlgorithm::NOOP);
		EXPECT_FALSE(p.initializationPanel(0)->isHidden());

		// An out-of-range mode selects no panel and is left as it is.
		algorithm->p_initializationMode.setValue(XRay2D3DRegistrationAlgorithm::InitializationMode(7));
		// Called directly so that the panel reads the mode again. Value 7 lies beyond the four
		// entries: the manual panel has to disappear, yet the parameter must not be pulled back
		// into range.
		p.onSceneChanged();
		EXPECT_TRUE(p.initializationPanel(0)->isHidden());
		EXPECT_EQ(int(algorithm->p_initializationMode.value()), 7);
	}

	TEST_F(RegistrationPanel, AnnotatedShotsOpenInKeyPointMode)
	{
		// The point is attached to the shots before the panel opens, while the registration
		// already exists from SetUp(). The switch to key points is thus made by the opening panel.
		window.annotationModel()->add(std::make_unique<GlPoint>(Eigen::Vector3d(1.0, 2.0, 0.0)), m_shots);
		Panel& p = open(*algorithm);
		EXPECT_EQ(algorithm->p_initializationMode.value(), XRay2D3DRegistrationAlgorithm::KeyPoints);
		EXPECT_EQ(p.initializationCombo()->currentIndex(), 2);
		EXPECT_TRUE(p.initializationPanel(0)->isHidden());
	}

	TEST_F(RegistrationPanel, MatrixTabWritesTheIsoMatrixAndFollowsTheGeometry)
	{
		Panel& p = open(*algorithm);
		TransformationMatrixWidget& matrix = *p.matrixWidget();
		// matrix() returns the iso matrix itself although the fields display its inverse, so the
		// two can be compared without inverting.
		EXPECT_TRUE(matrix.matrix().isApprox(shotGeometry().isoMatrix()));

		// The widget shows the inverse: its translation column moves the volume the other way.
		const Eigen::Matrix4d before = shotGeometry().isoMatrix();
		QList<QDoubleSpinBox*> fields = matrix.findChildren<QDoubleSpinBox*>();
		// A 4x4 matrix gives 16 fields, taken here to be found row by row. Index 3 is then row 0,
		// column 3, the x translation.
		ASSERT_EQ(fields.size(), 16);
		const int changes = geometryChanges;
		fields[3]->setValue(fields[3]->value() + 5.0);
		// One edit must give exactly one signal. None would leave the views behind, and two would
		// mean that the widget's own update came back as another edit.
		EXPECT_EQ(geometryChanges, changes + 1);
		Eigen::Matrix4d expected = before.inverse();
		// The edit is made on the inverse and then turned back. If the iso matrix were the
		// identity, adding 5 to the field would leave an iso matrix with an x translation of -5.
		expected(0, 3) += 5.0;
		EXPECT_TRUE(shotGeometry().isoMatrix().isApprox(expected.inverse(), 1e-9)) << shotGeometry().isoMatrix();

		// A change made elsewhere comes back into the widget.
		Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
		moved.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
		moved.topRightCorner<3, 1>() = Eigen::Vector3d(1.0, 2.0, 3.0);
		shotGeometry().setIsoMatrix(moved);
		// Setting the matrix on the geometry does not notify anyone, so the signal is what brings
		// the new pose into the widget.
		algorithm->signalGeometryChanged.emitSignal();
		EXPECT_TRUE(matrix.matrix().isApprox(shotGeometry().isoMatrix(), 1e-12));
		EXPECT_TRUE(matrix.matrix().isApprox(moved, 1e-9));
	}

	// Typed as a user types: key by key, the text is the user's until the field is left; only then
	// does the pose change, to exactly what was typed, and the other entries keep their full value.
	TEST_F(RegistrationPanel, TypedFractionsInTheMatrixTabReachThePose)
	{
		Panel& p = open(*algorithm);
		Eigen::Matrix4d start = Eigen::Matrix4d::Identity();
		// The axis (1, 2, 2) has length 3 and normalises to (1/3, 2/3, 2/3). Turning about it
		// mixes all three axes, so the matrix has no convenient zeros or ones in its rotation, and
		// an untouched entry rounded to its displayed digits would show up in the comparison.
		start.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1.0, 2.0, 2.0).normalized()).toRotationMatrix();
		start.topRightCorner<3, 1>() = Eigen::Vector3d(1.23456, -2.5, 0.75);
		shotGeometry().setIsoMatrix(start);
		algorithm->signalGeometryChanged.emitSignal();
		QList<QDoubleSpinBox*> fields = p.matrixWidget()->findChildren<QDoubleSpinBox*>();
		ASSERT_EQ(fields.size(), 16);

		struct Typed
		{
			// Index into the 16 fields, row by row: 3, 7 and 11 are the last column of rows 0, 1
			// and 2. Integer division by 4 gives the row, for example 7 / 4 = 1.
			int field;
			const char* text;
			double value;
		};
		// Carried through the loop and never reset, so each pass also checks that the values typed
		// in earlier passes are still in the pose.
		Eigen::Matrix4d expected = start.inverse();
		for (const Typed& t : {Typed{3, "7.5", 7.5}, Typed{7, "-4.25", -4.25}, Typed{11, "12.125", 12.125}})
		{
			SCOPED_TRACE(t.text);
			QDoubleSpinBox& field = *fields[t.field];
			const int changes = geometryChanges;
			// Selects the old text, so that the typed characters replace it and are not inserted
			// into it.
			QTest::keyClick(&field, Qt::Key_A, Qt::ControlModifier);
			QTest::keyClicks(&field, t.text);
			EXPECT_EQ(geometryChanges, changes) << "the pose changes when the field is left, not key by key";
			// Return commits the text, and the whole entry counts as one change however many keys
			// it took.
			QTest::keyClick(&field, Qt::Key_Return);
			EXPECT_EQ(geometryChanges, changes + 1);
			expected(t.field / 4, 3) = t.value;
			const Eigen::Matrix4d shown = shotGeometry().isoMatrix().inverse();
			EXPECT_NEAR(shown(t.field / 4, 3), t.value, 1e-9);
			EXPECT_TRUE(shown.isApprox(expected, 1e-9)) << shown;
			EXPECT_DOUBLE_EQ(field.value(), t.value);
		}
	}

	TEST_F(RegistrationPanel, OneDrrPerShotGivesEachViewItsShotsPoseInteraction)
	{
		Panel& p = open(*algorithm);
		ASSERT_TRUE(p.regController());
		ASSERT_EQ(p.regController()->views().size(), 1);
		ASSERT_EQ(poseInteractions(*p.regController()->views()[0]).size(), 1u);
		// An index of -1 marks the interaction of the single DRR, which belongs to no particular
		// shot. With one DRR per shot the index is the shot's own, 0 to 2.
		EXPECT_EQ(poseInteractions(*p.regController()->views()[0])[0]->sisIndex(), -1);

		// The button toggles: this click splits the display into one view per shot, and the next
		// one returns to a single view.
		p.multipleDrrsButton()->click();
		const QList<ImageView2D*> three = p.regController()->views();
		ASSERT_EQ(three.size(), 3);
		for (int i = 0; i < 3; ++i)
		{
			const auto interactions = poseInteractions(*three[i]);
			ASSERT_EQ(interactions.size(), 1u) << i;
			EXPECT_EQ(interactions[0]->sisIndex(), i);
		}

		p.multipleDrrsButton()->click();
		ASSERT_EQ(p.regController()->views().size(), 1);
		const auto single = poseInteractions(*p.regController()->views()[0]);
		// The view that remains had index 0 while the display was split. It must get back to -1
		// without collecting a second interaction, or one drag would be handled twice.
		ASSERT_EQ(single.size(), 1u) << "the kept view keeps its one interaction";
		EXPECT_EQ(single[0]->sisIndex(), -1);
	}

	TEST_F(RegistrationPanel, ParameterEditorLeavesOutWhatTheTabsEdit)
	{
		Panel& p = open(*algorithm);
		// Run after opening and again after the editor has been refreshed, because a refresh that
		// copied all properties would bring the excluded blocks back.
		const auto check = [&] {
			const Properties& shown = p.parameterEditor()->properties();
			for (int i = 0; i < algorithm->numShots(); ++i)
				EXPECT_EQ(shown.subProperties("Shot" + std::to_string(i)), nullptr) << i;
			for (const char* block : {"NestedGl2D3DRegistration", "History", "Volume"})
				EXPECT_EQ(shown.subProperties(block), nullptr) << block;
			EXPECT_FALSE(shown.hasParam("currentHistoryEntry"));
			// The counterpart to the absences: without it, an empty editor would pass as well.
			EXPECT_TRUE(shown.hasParam("numResolutionLevels"));
		};
		check();

		// A change reaches the editor one event-loop pass later.
		algorithm->p_anatomyName.setValue("knee");
		std::string name;
		p.parameterEditor()->properties().param("anatomyName", name);
		// Read before the event loop runs, so the editor must still hold the old name. After
		// processEvents() the same query finds "knee".
		EXPECT_NE(name, "knee");
		QCoreApplication::processEvents();
		p.parameterEditor()->properties().param("anatomyName", name);
		EXPECT_EQ(name, "knee");
		check();

		// An edit in the editor configures the registration without the left-out blocks: the
		// history stays.
		const size_t entries = algorithm->history().size();
		// Passes the reduced properties straight to the registration, as an edit would. The
		// missing History block must be taken as "leave alone" and not as "empty".
		algorithm->configure(&p.parameterEditor()->properties());
		EXPECT_EQ(algorithm->history().size(), entries);
	}

	TEST_F(RegistrationPanel, InitializeRunsTheModesStrategyAndItsPanel)
	{
		// The registration gets a strategy that is ready, while the panel below is built with one
		// that refuses. The initialisation succeeds, which shows that the button runs the
		// registration's strategy and not the one handed to the panel.
		algorithm->setCustomInitialization(std::make_unique<ShiftStrategy>(true));
		Panel& p = open(*algorithm);
		ShiftStrategy refusing(false);
		auto spy = std::make_unique<SpyPanel>(*p.view2D(), *p.viewGroup(), refusing, window);
		SpyPanel* custom = spy.get();
		p.setCustomInitializationController(std::move(spy));
		ASSERT_EQ(p.initializationPanel(3), custom);
		EXPECT_EQ(static_cast<QVBoxLayout*>(p.initializationPage()->layout())->indexOf(custom), 1) << "right below the combo";
		// Installing a panel does not select its mode, so it stays hidden until the combo is set
		// to "Custom".
		EXPECT_TRUE(custom->isHidden());
		EXPECT_EQ(p.initializationCombo()->itemText(3), "Custom");

		p.initializationCombo()->setCurrentIndex(3);
		EXPECT_FALSE(custom->isHidden());
		EXPECT_TRUE(custom->annotationsShown);
		// Each successful initialisation adds one history row. The refused one at the end must
		// leave the count at rows + 1.
		const int rows = p.historyModel().rowCount();
		const Eigen::Matrix4d before = shotGeometry().isoMatrix();
		p.initializeButton()->click();
		EXPECT_EQ(custom->initializations, 1);
		EXPECT_EQ(p.historyModel().rowCount(), rows + 1);
		EXPECT_TRUE(algorithm->p_initialized.value());
		EXPECT_TRUE(p.computeButton()->isEnabled());
		EXPECT_FALSE(shotGeometry().isoMatrix().isApprox(before));
		EXPECT_TRUE(p.matrixWidget()->matrix().isApprox(shotGeometry().isoMatrix(), 1e-12)) << "the matrix tab shows the initialised pose";

		// A strategy that cannot initialise: warned, tried, and no panel is told.
		algorithm->setCustomInitialization(std::make_unique<ShiftStrategy>(false));
		// Capturing starts only now, so the single warning expected below must come from the
		// second click.
		Log::Capture log;
		p.initializeButton()->click();
		EXPECT_EQ(log.entries(logCategory, Log::Warning).size(), 1u);
		EXPECT_EQ(log.count("Algorithm not ready for initialization"), 1u);
		EXPECT_EQ(custom->initializations, 1);
		EXPECT_EQ(p.historyModel().rowCount(), rows + 1);
	}

	TEST_F(RegistrationPanel, RefusedCustomPanelsKeepTheOneInstalled)
	{
		Log::Capture log;
		CT::CTAlgorithmControllerFactory factory;
		// Does by hand what open() does, but stops before init(), because the first refusal
		// depends on the panel not being initialised.
		panel.reset(dynamic_cast<Panel*>(factory.create(algorithm.get())));
		panel->setMainWindow(&window);
		ShiftStrategy strategy(true);
		auto early = std::make_unique<SpyPanel>(*display().view2D(0), *display().viewGroup(0), strategy, window);
		// A QPointer turns null when its widget is destroyed. It shows here that the refused panel
		// was deleted and not kept somewhere, and further down that a replaced panel is deleted
		// too.
		QPointer<SpyPanel> earlyPanel(early.get());
		panel->setCustomInitializationController(std::move(early));
		EXPECT_EQ(log.count("init() needs to be called before setting a custom ini controller"), 1u);
		EXPECT_TRUE(earlyPanel.isNull()) << "not taken";

		panel->init();
		auto spy = std::make_unique<SpyPanel>(*panel->view2D(), *panel->viewGroup(), strategy, window);
		SpyPanel* installed = spy.get();
		panel->setCustomInitializationController(std::move(spy));
		// Passing null is refused with a message and is no way to remove a custom panel: the one
		// installed just before stays in place.
		panel->setCustomInitializationController(nullptr);
		EXPECT_EQ(log.count("Passed nullptr as custom controller"), 1u);
		EXPECT_EQ(panel->initializationPanel(3), installed);

		// A second panel replaces the first.
		auto second = std::make_unique<SpyPanel>(*panel->view2D(), *panel->viewGroup(), strategy, window);
		QPointer<SpyPanel> first(installed);
		panel->setCustomInitializationController(std::move(second));
		EXPECT_TRUE(first.isNull());
		EXPECT_NE(panel->initializationPanel(3), nullptr);
	}

	TEST_F(RegistrationPanel, OptimiserDialogEditsLevelZerosOptimiser)
	{
		Panel& p = open(*algorithm);
		CT::Gl2D3DRegistration& level0 = *algorithm->nestedRegAlg(0);
		Log::Capture log;
		// A level beyond the levels makes no dialog.
		p.onResolutionLevelChanged(1);
		// Level 0 is the only level, so index 1 is out of range and must return before a dialog is
		// made.
		EXPECT_EQ(p.optimizationDialog(), nullptr);

		algorithm->p_currentResolutionLevel.setValue(0);
		level0.p_parameterMode.setValue(CT::Gl2D3DRegistration::Iso);
		p.advancedOptimizationBox()->click();
		OptimizationDialog* dialog = p.optimizationDialog();
		ASSERT_NE(dialog, nullptr);
		EXPECT_TRUE(dialog->isVisible());
		EXPECT_TRUE(dialog->alwaysUpdatesGUI());
		ASSERT_TRUE(level0.optimizer());
		EXPECT_EQ(dialog->optimizer(), level0.optimizer());
		// A rigid motion has six parameters, three for the rotation and three for the translation.
		ASSERT_EQ(dialog->parameters().size(), 6u) << "rigid parameters in iso mode";
		p.advancedOptimizationBox()->click();
		EXPECT_FALSE(dialog->isVisible());

		level0.p_parameterMode.setValue(CT::Gl2D3DRegistration::Global);
		p.onResolutionLevelChanged(0);
		// Global mode appends the parameters of the cone beam geometry to the six rigid ones.
		// Index 6 is therefore the first geometry parameter, which starts enabled, while the next
		// one starts disabled.
		ASSERT_EQ(dialog->parameters().size(), 6u + size_t(CT::ConeBeamGeometry::numPars()));
		EXPECT_TRUE(dialog->parameters()[6].enabled);
		EXPECT_FALSE(dialog->parameters()[7].enabled);
		EXPECT_EQ(p.optimizationDialog(), dialog) << "one dialog";

		// A choice among earlier results is applied once.
		emit dialog->selectResult(2);
		EXPECT_EQ(dialog->evaluatedStudyResult(), 2);

		algorithm->p_currentResolutionLevel.setValue(1);
		emit dialog->run();
		// Level 1 does not exist, so the run ends with a logged message and no optimisation.
		EXPECT_EQ(log.count("Invalid resolution configuration"), 1u);
	}

	TEST_F(RegistrationPanel, MasksShowUntilComputeHidesThem)
	{
		Panel& p = open(*algorithm);
		CT::Gl2D3DRegistration& level0 = *algorithm->nestedRegAlg(0);
		// The display options are created on first use, so asking a set that has none yet gives
		// the default mode and not a null access.
		const auto masking = [](SharedImageSet& set) { return set.components().getOrCreate<DisplayOptions2d>(set).maskingMode(); };
		p.showMasksButton()->click();
		EXPECT_TRUE(p.showsMasks());
		EXPECT_EQ(masking(level0.shots()), 1);
		for (int j = 0; j < level0.drrCount(); ++j)
			EXPECT_EQ(masking(*level0.drr(j)), 1) << j;

		auto optimizer = level0.createDefaultOptimizer();
		// Three evaluations keep the run short. The test looks at the panel's state after
		// computing, not at the quality of the pose.
		optimizer->setMaxEvaluations(3);
		level0.setOptimizer(optimizer);
		algorithm->p_currentResolutionLevel.setValue(0);
		p.onCompute();
		EXPECT_FALSE(p.showsMasks());
		EXPECT_EQ(masking(*m_shots), 0);
		EXPECT_TRUE(p.showMasksButton()->isChecked()) << "the button keeps its state";
		// The registration was never initialised here; computing it counts as an initialisation
		// and enables the button.
		EXPECT_TRUE(algorithm->p_initialized.value());
		EXPECT_TRUE(p.computeButton()->isEnabled());
		EXPECT_TRUE(p.matrixWidget()->matrix().isApprox(shotGeometry().isoMatrix(), 1e-12));
	}

	TEST_F(RegistrationPanel, LostShotsCloseTheRegistrationOnePassLater)
	{
		// Ownership moves into the window on the next line. The plain pointer is kept as the key
		// for window.controller().
		XRay2D3DRegistrationAlgorithm* held = algorithm.get();
		AlgorithmController* made = window.addAlgorithm(std::move(algorithm));
		auto* p = dynamic_cast<Panel*>(made);
		ASSERT_NE(p, nullptr);
		QPointer<QWidget> alive(p);
		ASSERT_TRUE(p->regController() && p->geometryController() && p->maskEditorController());

		p->dataRemoved(m_volume);
		EXPECT_TRUE(p->regController()) << "the volume handed in is not the panel's to watch";
		p->dataRemoved(m_shots);
		// The embedded panels go at once because they work on the lost shots. The panel itself has
		// to survive the call, since it is still running its own dataRemoved().
		EXPECT_FALSE(p->regController() || p->geometryController() || p->maskEditorController());
		EXPECT_EQ(window.controller(held), p) << "closed only on the next pass";
		QCoreApplication::processEvents();
		EXPECT_TRUE(alive.isNull());
		EXPECT_EQ(window.controller(held), nullptr);
	}

	TEST_F(RegistrationPanel, DeferredCloseAfterAnotherCloseTouchesNothing)
	{
		XRay2D3DRegistrationAlgorithm* held = algorithm.get();
		auto* p = dynamic_cast<Panel*>(window.addAlgorithm(std::move(algorithm)));
		ASSERT_NE(p, nullptr);
		// Leaves a close waiting for the next event-loop pass. The explicit close on the next line
		// overtakes it, so the waiting call finds its panel gone.
		p->dataRemoved(m_shots);
		EXPECT_TRUE(window.closeAlgorithm(held));
		// A registration opened in its place (perhaps where the first one was) outlives the pass
		// in which the closed panel's call would have come.
		auto again = std::make_unique<XRay2D3DRegistrationAlgorithm>(*m_shots, *m_volume);
		QPointer<QWidget> second(window.addAlgorithm(std::move(again))->widget());
		QCoreApplication::processEvents();
		EXPECT_FALSE(second.isNull());

		// Removing the shots from the data model closes a registration the window holds at once.
		window.dataModel()->remove(m_shots);
		// The model owned the shots, so the pointer is stale from here on.
		m_shots = nullptr;
		EXPECT_TRUE(second.isNull());
		// One more pass, so that a call left over from the closed panel would run while the window
		// still exists.
		QCoreApplication::processEvents();
	}

	TEST_F(RegistrationPanel, EosVariantAddsItsOwnShotViewAndRemovesItAgain)
	{
		auto pair = std::make_unique<SharedImageSet>();
		for (int i = 0; i < 2; ++i)
		{
			ImageDescriptor d(PixelType::Float, 32, 24);
			d.spacing = Eigen::Vector3d(0.5, 0.5, 1.0);
			pair->add(std::make_shared<SharedImage>(d));
		}
		auto* kept = static_cast<SharedImageSet*>(window.dataModel()->add(std::move(pair)));
		CT::Eos2D3DRegistrationAlgorithm eos(*kept, *m_volume);
		eos.p_numResolutionLevels.setValue(1);
		// Noted before the panel opens, since the added view may change what view2D(0) returns. At
		// the end this view must be the first again.
		ImageView2D* first = display().view2D(0);
		{
			CT::CTAlgorithmControllerFactory factory;
			std::unique_ptr<Panel> eosPanel(dynamic_cast<Panel*>(factory.create(&eos)));
			ASSERT_TRUE(eosPanel);
			eosPanel->setMainWindow(&window);
			eosPanel->init();
			EXPECT_TRUE(eosPanel->ownsView2D());
			QPointer<ImageView2D> added(eosPanel->view2D());
			ASSERT_FALSE(added.isNull());
			EXPECT_NE(added.data(), first);
			EXPECT_TRUE(first->isHidden());
			EXPECT_TRUE(showsIn(*added, eos.shotsWithGeom()));
			// Closing the panel removes the view it added, unlike a borrowed view, which would
			// remain in the display.
			eosPanel.reset();
			EXPECT_TRUE(added.isNull());
		}
		for (InteractiveView* view : display().allViews())
			EXPECT_FALSE(showsIn(*view, eos.shotsWithGeom()));
		EXPECT_EQ(display().view2D(0), first);
	}

	TEST_F(RegistrationPanel, CompoundedVolumeGetsAViewGroupOfItsOwn)
	{
		// Two 8 mm cubes side by side: the registration compounds them into a volume of its own.
		auto pieces = std::make_unique<SharedImageSet>();
		for (int k = 0; k < 2; ++k)
		{
			ImageDescriptor d(PixelType::Float, 8, 8, 8);
			d.spacing = Eigen::Vector3d::Ones();
			auto image = std::make_shared<SharedImage>(d);
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			// Shifts the second cube by 4 mm along x. The cubes are 8 mm wide, so they share a 4
			// mm overlap.
			m(0, 3) = 4.0 * k;
			image->setMatrixToWorld(m);
			pieces->add(image);
		}
		pieces->setModality(Data::Modality::CT);
		XRay2D3DRegistrationAlgorithm compounding(*m_shots, *pieces);
		compounding.p_numResolutionLevels.setValue(1);
		// A precondition of the test: only if the registration has made a volume of its own is
		// there a reason for a separate view group.
		ASSERT_NE(compounding.volume(), pieces.get());
		ViewGroup* first = display().viewGroup(0);
		QPointer<ViewGroup> own;
		{
			std::unique_ptr<Panel> p(dynamic_cast<Panel*>(CT::CTAlgorithmControllerFactory().create(&compounding)));
			p->setMainWindow(&window);
			p->init();
			EXPECT_TRUE(p->ownsViewGroup());
			EXPECT_FALSE(p->ownsView2D());
			own = p->viewGroup();
			ASSERT_FALSE(own.isNull());
			EXPECT_NE(own.data(), first);
			EXPECT_EQ(display().viewGroup(1), own.data());
			for (InteractiveView* view : first->views())
				EXPECT_TRUE(view->isHidden()) << "also after the DRR views were laid out";
			EXPECT_TRUE(showsIn(*own->views()[3], compounding.volume()));
		}
		EXPECT_TRUE(own.isNull());
		// With the panel's group removed, index 1 is out of range again and gives null.
		EXPECT_EQ(display().viewGroup(1), nullptr);
		for (InteractiveView* view : display().allViews())
			EXPECT_FALSE(showsIn(*view, compounding.volume()));
	}

	TEST_F(RegistrationPanel, MeshPanelBringsTheSyntheticCTPanelAndHidesItsVolume)
	{
		// Small, so that its synthetic CT is made quickly.
		Mesh sphere = Mesh::icosphere(Eigen::Vector3d::Zero(), 3.0, 1);
		// Takes the mesh in place of a volume and makes the synthetic CT from it. It is declared
		// before the panel and so outlives it.
		CT::Mesh2D3DRegistrationAlgorithm mesh(*m_shots, sphere);
		mesh.registration().p_numResolutionLevels.setValue(1);
		SharedImageSet* ct = mesh.syntheticCT();
		ASSERT_TRUE(ct);
		CT::CTAlgorithmControllerFactory factory;
		std::unique_ptr<AlgorithmController> made(factory.create(&mesh));
		auto* meshPanel = dynamic_cast<CT::Mesh2D3DRegistrationController*>(made.get());
		ASSERT_NE(meshPanel, nullptr);
		EXPECT_EQ(meshPanel->registration(), &mesh.registration());
		meshPanel->setMainWindow(&window);
		meshPanel->init();

		QPointer<QWidget> synthetic(meshPanel->syntheticCTController());
		ASSERT_FALSE(synthetic.isNull());
		EXPECT_EQ(meshPanel->syntheticCTController()->algorithm(), &mesh.syntheticCTAlgorithm());
		const auto& shown = window.controllers();
		EXPECT_NE(std::find(shown.begin(), shown.end(), meshPanel->syntheticCTController()), shown.end());
		EXPECT_TRUE(showsIn(*meshPanel->viewGroup()->views()[0], ct));

		// The panel takes the synthetic CT panel with it. The mesh algorithm still lives, so the
		// volume pointer stays valid for the checks that follow.
		made.reset();
		EXPECT_TRUE(synthetic.isNull());
		for (InteractiveView* view : display().allViews())
			EXPECT_FALSE(showsIn(*view, ct)) << "the synthetic volume leaves the display";

		// Held by the window, the mesh algorithm goes with its panel when the shots go: the panel
		// first, while the registration it edits still exists.
		auto held = std::make_unique<CT::Mesh2D3DRegistrationAlgorithm>(*m_shots, sphere);
		held->registration().p_numResolutionLevels.setValue(1);
		CT::Mesh2D3DRegistrationAlgorithm* heldMesh = held.get();
		QPointer<QWidget> heldPanel(window.addAlgorithm(std::move(held))->widget());
		EXPECT_FALSE(heldPanel.isNull());
		window.dataModel()->remove(m_shots);
		m_shots = nullptr;
		EXPECT_TRUE(heldPanel.isNull());
		// The algorithm is gone by now; its old address serves only as a lookup key and is not
		// dereferenced here.
		EXPECT_EQ(window.controller(heldMesh), nullptr);
	}
}

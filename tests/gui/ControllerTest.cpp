/*
 * Checks the desktop panels around algorithms: which controller the CT factory builds, how a panel
 * runs its algorithm and passes the result to the window, and how data, panels and cancellation
 * are tied together. Most window tests share one path: an algorithm goes into a controller, the
 * controller is added to a MainWindowBase, and a click or a data removal is then followed through
 * the data model, the history and the list of controllers. SquareAlgorithm stands in for a real
 * computation, so its size and its status can be set freely. The remaining tests drive the
 * scripted dialogs, the matrix editor, the optimization dialog and the parameter editor by
 * themselves.
 */
#include "correction/CBCTPostProcessing.h"
#include "correction/HUCalibrationAlgorithm.h"
#include "correction/RingArtifactReduction.h"
#include "data/ConeBeamGeometry.h"
#include "gui/CTAlgorithmControllerFactory.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/IoController.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/OptimizationDialog.h"
#include "host/gui/TransformationMatrixWidget.h"
#include "host/gui/QtHelpers.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/Progress.h"
#include "io/ConeBeamReconLoaderExtra.h"
#include "io/ConeBeamReconLoaderXml.h"
#include "io/NrrdImageIoAlgorithm.h"
#include "io/ProjectionMatrixIoAlgorithm.h"
#include "preprocessing/CombineConeBeamData.h"
#include "preprocessing/ConvertToConeBeamData.h"
#include "preprocessing/CopyConeBeamGeometryAlgorithm.h"
#include "preprocessing/ProjectionPreProcessingAlgorithm.h"
#include "projectors/ConeBeamForwardAlgorithm.h"
#include "projectors/RadonTransformAlgorithm.h"
#include "simulation/SheppLogan.h"
#include "simulation/SyntheticCTFromMeshAlgorithm.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/support/Images.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QComboBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>

namespace Kestrion::Test
{
	using CT::CTAlgorithmControllerFactory;

	namespace
	{
		// Adds nothing to its base but is a different dynamic type, so the factory has to
		// recognise an algorithm by inheritance and not by its exact class.
		class DerivedSheppLogan : public CT::SheppLogan
		{
		};

		/// Makes an image set of "size" x "size" pixels, or fails with the status it is given.
		class SquareAlgorithm : public Algorithm
		{
		public:
			void compute() override
			{
				// The status is set before any output is made, so a failing run leaves m_output as
				// it was.
				m_status = p_failWith;
				if (!isSuccess(m_status))
					return;
				m_output.add(std::make_unique<SharedImageSet>(TestSupport::makeImage<float>(p_size, p_size)));
			}
			// Moves the results out, so ownership passes to the caller and the algorithm doesn't
			// keep them between runs.
			OwningDataList takeOutput() override { return std::move(m_output); }

			// Both parameters register with this object; they are the two rows the editor shows in
			// the compute test below.
			Parameter<int> p_size{"size", 4, this};
			Parameter<int> p_failWith{"failWith", 0, this};

		private:
			OwningDataList m_output;
		};
	}

	// Each row builds one algorithm, asks the factory for its controller and compares the
	// controller's type and flags with the row.
	TEST(ControllerFactory, EveryBuiltRowGivesItsPanelWithItsFlags)
	{
		const CTAlgorithmControllerFactory factory;
		EXPECT_EQ(factory.name(), "CT");
		EXPECT_EQ(factory.create(nullptr), nullptr);

		// The inputs are declared before the table because its lambdas capture them by reference
		// and the algorithms are built on them; they must outlive both.
		auto projections = circularSet(2, 8, 8);
		auto other = circularSet(2, 8, 8);
		auto volume = std::make_unique<SharedImageSet>(TestSupport::makeImage<float>(4, 4, 4));
		CT::ConeBeamGeometry geometry;
		// Here "first" is the expected showsNestedParameters() and "second" the expected
		// worksInPlace(); "io" says whether the controller must be an IoController.
		struct Row
		{
			const char* name;
			// A function rather than a finished object, so an algorithm is built only when its row
			// is reached and is gone before the next one.
			std::function<std::unique_ptr<Algorithm>()> make;
			bool io;
			bool first;
			bool second;
		};
		// For example, CopyConeBeamGeometry ends in false, false, true: no IoController, no nested
		// parameters shown, but working in place.
		const Row rows[] = {
			{"RingArtifactReduction", [&]() -> std::unique_ptr<Algorithm> { return std::make_unique<CT::RingArtifactReduction>(*volume); }, false, true, false},
			{"HUCalibration", [&]() -> std::unique_ptr<Algorithm> { return std::make_unique<CT::HUCalibrationAlgorithm>(*volume); }, false, false, false},
			{"ConvertToConeBeamData", [&]() -> std::unique_ptr<Algorithm> { return std::make_unique<CT::ConvertToConeBeamData>(*other); }, false, false, false},
			{"RadonTransform", [&]() -> std::unique_ptr<Algorithm> { return std::make_unique<CT::RadonTransformAlgorithm>(*projections); }, false, false, false},
			{"SheppLogan", []() -> std::unique_ptr<Algorithm> { return std::make_unique<CT::SheppLogan>(); }, false, false, false},
			{"subclass of SheppLogan", []() -> std::unique_ptr<Algorithm> { return std::make_unique<DerivedSheppLogan>(); }, false, false, false},
			{"CBCTPostProcessing", [&]() -> std::unique_ptr<Algorithm> { return std::make_unique<CT::CBCTPostProcessing>(*volume, *projections); }, false, true, false},
			{"ConeBeamReconLoaderExtra", []() -> std::unique_ptr<Algorithm> { return std::make_unique<CT::ConeBeamReconLoaderExtra>(); }, true, false, false},
			{"ConeBeamReconLoaderXml", []() -> std::unique_ptr<Algorithm> { return std::make_unique<CT::ConeBeamReconLoaderXml>(); }, true, false, false},
			{"NrrdImageIo", []() -> std::unique_ptr<Algorithm> { return std::make_unique<CT::NrrdImageIoAlgorithm>(nullptr, 0); }, true, false, false},
			{"ProjectionPreProcessing", [&]() -> std::unique_ptr<Algorithm> { return std::make_unique<CT::ProjectionPreProcessingAlgorithm>(*projections); }, false, true, false},
			{"ConeBeamForward", [&]() -> std::unique_ptr<Algorithm> { return std::make_unique<CT::ConeBeamForwardAlgorithm>(*projections, *volume); }, false, false, false},
			{"SyntheticCTFromMesh", []() -> std::unique_ptr<Algorithm> { return std::make_unique<CT::SyntheticCTFromMeshAlgorithm>(nullptr, nullptr); }, false, false, false},
			{"CopyConeBeamGeometry", [&]() -> std::unique_ptr<Algorithm> { return std::make_unique<CT::CopyConeBeamGeometryAlgorithm>(*projections, *other); }, false, false, true},
			{"ProjectionMatrixIo", [&]() -> std::unique_ptr<Algorithm> { return std::make_unique<CT::ProjectionMatrixIoAlgorithm>(&geometry); }, false, true, false},
		};
		for (const Row& row : rows)
		{
			SCOPED_TRACE(row.name);
			auto algorithm = row.make();
			// The controller is declared after its algorithm and so is destroyed first, while the
			// algorithm it points to still exists.
			std::unique_ptr<AlgorithmController> controller(factory.create(algorithm.get()));
			ASSERT_NE(controller, nullptr);
			EXPECT_EQ(controller->algorithm(), algorithm.get());
			// This cast must succeed for the io rows too, so an IoController has to be a
			// DefaultAlgorithmController as well.
			auto* generic = dynamic_cast<DefaultAlgorithmController*>(controller.get());
			ASSERT_NE(generic, nullptr);
			EXPECT_EQ(dynamic_cast<IoController*>(controller.get()) != nullptr, row.io);
			EXPECT_TRUE(generic->name().isEmpty());
			EXPECT_EQ(generic->showsNestedParameters(), row.first);
			EXPECT_EQ(generic->worksInPlace(), row.second);
		}
		// An algorithm this factory has no panel for gives null, even though it belongs to the CT
		// namespace, just as a foreign one does below.
		CT::CombineConeBeamData combine({projections.get(), other.get()});
		EXPECT_EQ(factory.create(&combine), nullptr);
		SquareAlgorithm foreign;
		EXPECT_EQ(factory.create(&foreign), nullptr);

		// The host's registry asks its factories in turn.
		FactoryRegistry::controllerFactories().add(std::make_unique<CTAlgorithmControllerFactory>());
		CT::SheppLogan phantom;
		std::unique_ptr<AlgorithmController> fromRegistry(FactoryRegistry::createAlgorithmController(&phantom));
		EXPECT_NE(dynamic_cast<DefaultAlgorithmController*>(fromRegistry.get()), nullptr);
		EXPECT_EQ(FactoryRegistry::createAlgorithmController(&foreign), nullptr);
		// The registry is shared by the whole process, so the factory is taken out again by its
		// type to keep later tests unaffected. The checks since it was added are EXPECTs, which
		// don't return early, so a failed one can't skip this.
		FactoryRegistry::controllerFactories().removeIf([](const auto& f) { return dynamic_cast<const CTAlgorithmControllerFactory*>(f.get()) != nullptr; });
	}

	// Runs one controller three times through its button: a success, an error, and a success with
	// history switched off. The counts in the data model and the history after each click show
	// what was passed on.
	TEST(DefaultAlgorithmController, ComputeHandsOutputToTheDataModelAndRecordsHistoryOnlyOnSuccess)
	{
		MainWindowBase window;
		SquareAlgorithm algorithm;
		// The first string is the identifier that appears in the window's history after a
		// successful run.
		algorithm.setFactoryInfo({"Test.Square", "Test;Square", {}});
		DefaultAlgorithmController controller(&algorithm, QString());
		// The controller is a local object, so the window must not delete it; it is added before
		// init() and taken out again at the end.
		window.addController(&controller, "Square");
		controller.init();
		ASSERT_NE(controller.computeButton(), nullptr);
		EXPECT_EQ(controller.getDecorator()->panel(), &controller);

		// The editor lists the configuration; an edit reaches the algorithm.
		PropertiesEditor* editor = controller.parameterEditor();
		ASSERT_EQ(editor->topLevelItemCount(), 2);
		QTreeWidgetItem* size = editor->findItems("size", Qt::MatchExactly).value(0);
		ASSERT_NE(size, nullptr);
		EXPECT_EQ(size->text(1), "4");
		size->setText(1, "6");
		EXPECT_EQ(algorithm.p_size.value(), 6);
		// Text that isn't an integer is refused: the parameter keeps 6 and the cell goes back to
		// showing it.
		size->setText(1, "six");
		EXPECT_EQ(algorithm.p_size.value(), 6);
		EXPECT_EQ(size->text(1), "6");

		QTest::mouseClick(controller.computeButton(), Qt::LeftButton);
		ASSERT_EQ(window.dataModel()->size(), 1);
		auto* output = dynamic_cast<SharedImageSet*>(window.dataModel()->data().front());
		ASSERT_NE(output, nullptr);
		// The width is 6 and not the default 4, so the run used the value typed into the editor.
		EXPECT_EQ(output->get(0)->descriptor().width, 6);
		EXPECT_EQ(window.history(), std::vector<std::string>{"Test.Square"});

		// compute() returns before making an image, so both counts stay at 1, while the status is
		// still kept for lastStatus().
		algorithm.p_failWith.setValue(int(Algorithm::Error));
		QTest::mouseClick(controller.computeButton(), Qt::LeftButton);
		EXPECT_EQ(window.dataModel()->size(), 1);
		EXPECT_EQ(window.history().size(), 1u);
		EXPECT_EQ(controller.lastStatus(), int(Algorithm::Error));

		controller.setAddAlgorithmToHistory(false);
		// Unknown counts as a success: compute() goes on to make an image, so the data model grows
		// to 2. The history stays at 1 because recording is off, not because the run failed.
		algorithm.p_failWith.setValue(int(Algorithm::Unknown));
		QTest::mouseClick(controller.computeButton(), Qt::LeftButton);
		EXPECT_EQ(window.dataModel()->size(), 2);
		EXPECT_EQ(window.history().size(), 1u);

		EXPECT_TRUE(window.removeController(&controller));
		// Removal takes the decorator away but leaves the controller itself alive, so it can still
		// be asked here.
		EXPECT_EQ(controller.getDecorator(), nullptr);
		EXPECT_TRUE(window.controllers().empty());
	}

	TEST(MainWindowBase, RemovalIsAnnouncedWhileTheDataStillExistsAndPanelsFollowTheirMakers)
	{
		MainWindowBase window;
		// The data model takes over the set; the returned raw pointer only refers to it and is
		// good for use until the removal below.
		Data* first = window.dataModel()->add(circularSet(2, 4, 4), "first");
		ASSERT_NE(first, nullptr);
		EXPECT_EQ(first->name(), "first");
		EXPECT_TRUE(window.dataModel()->contains(first));
		// The display lists the set in every view.
		EXPECT_EQ(window.displayWidget()->view2D()->visibleData().size(), 1);

		bool announcedWhileAlive = false;
		// The lambda runs inside remove(). It tests membership first and reads the name only if
		// the set is still listed, so the flag proves that listeners can still use the data.
		QObject::connect(window.dataModel(), &DataModel::dataAboutToBeRemoved, [&](Data* d) { announcedWhileAlive = window.dataModel()->contains(d) && d->name() == "first"; });
		EXPECT_TRUE(window.dataModel()->remove(first));
		EXPECT_TRUE(announcedWhileAlive);
		EXPECT_FALSE(window.dataModel()->contains(first));
		EXPECT_EQ(window.displayWidget()->view2D()->visibleData().size(), 0);
		// Removing the same pointer a second time finds nothing and reports false.
		EXPECT_FALSE(window.dataModel()->remove(first));

		SquareAlgorithm algorithm;
		auto* nested = new DefaultAlgorithmController(&algorithm, QString());
		window.addController(nested);
		ASSERT_EQ(window.controllers().size(), 1u);
		// Deleting a controller directly, without removeController(), must also take it off the
		// window's list, or the window would keep a dangling pointer.
		delete nested;
		EXPECT_TRUE(window.controllers().empty());
	}

	// The third field of the factory info lists the data an algorithm depends on. Removing "input"
	// therefore closes the first panel, while the second, which depends on "other", stays.
	TEST(MainWindowBase, DeletingDataClosesThePanelsOfAlgorithmsThatNeedIt)
	{
		MainWindowBase window;
		Data* input = window.dataModel()->add(circularSet(2, 4, 4), "input");
		Data* other = window.dataModel()->add(circularSet(2, 4, 4), "other");
		SquareAlgorithm needing, independent;
		needing.setFactoryInfo({"Test.Square", "Test;Square", DataList{input}});
		independent.setFactoryInfo({"Test.Square", "Test;Square", DataList{other}});
		DefaultAlgorithmController first(&needing, QString()), second(&independent, QString());
		window.addController(&first);
		window.addController(&second);
		EXPECT_TRUE(window.dataModel()->remove(input));
		ASSERT_EQ(window.controllers().size(), 1u);
		EXPECT_EQ(window.controllers().front(), &second);
		// The controller is a local object, so closing its panel may only detach it; here it is
		// still alive and has lost its decorator.
		EXPECT_EQ(first.getDecorator(), nullptr);
	}

	// A computation of the window stops at its next step once the program's progress (the one the
	// stop signals cancel) is cancelled; the window's own cancellation stays its own.
	TEST(MainWindowBase, ComputationsFollowTheProgramsCancellation)
	{
		MainWindowBase window;
		Progress program;
		window.setProgramProgress(&program);
		{
			Progress::Task task(window.progress(), "Computing", 10);
			task.setCurrentStep(1);
			EXPECT_FALSE(task.wasCancelled());
			program.cancel();
			// Cancelling the program isn't seen at once: the task takes it over at its next
			// setCurrentStep(), here step 2.
			EXPECT_FALSE(task.wasCancelled());
			task.setCurrentStep(2);
			EXPECT_TRUE(task.wasCancelled());
		}
		Progress other;
		MainWindowBase alone;
		alone.setProgramProgress(&other);
		// The opposite direction: cancelling the window's own progress must not reach the
		// program's, which other windows could be following.
		alone.progress()->cancel();
		EXPECT_FALSE(other.isCancelled());
		alone.setProgramProgress(nullptr);
		// "program" was declared after "window" and is destroyed before it, so the link is cut
		// while both still exist.
		window.setProgramProgress(nullptr);
	}

	TEST(QtHelpers, DialogsTakeScriptedAnswersAndNeverBlockWithoutAScreen)
	{
		// The queue of answers is static and may hold leftovers from another test, so it is
		// emptied first. With no answer queued, the file dialog returns an empty name instead of
		// waiting.
		QtHelpers::clearScriptedAnswers();
		EXPECT_TRUE(QtHelpers::dialogsAreScripted());
		EXPECT_TRUE(QtHelpers::getOpenFilename(nullptr, "test/open", "Open").isEmpty());
		QtHelpers::scriptAnswer(QString("/tmp/points.txt"));
		QtHelpers::scriptAnswer(true);
		QtHelpers::scriptAnswer(250);
		// An invalid QVariant plays a dismissed dialog: the second getInt() below takes it and
		// returns nullopt.
		QtHelpers::scriptAnswer(QVariant());
		EXPECT_EQ(QtHelpers::getSaveFilename(nullptr, "test/save", "Save"), "/tmp/points.txt");
		EXPECT_TRUE(QtHelpers::question(nullptr, "Q", "Sure?"));
		// Answers are taken in the order they were queued, and a number is clamped to the dialog's
		// range: 250 with limits 1 to 100 becomes 100.
		EXPECT_EQ(QtHelpers::getInt(nullptr, "Track", "Join", 1, 1, 100), 100);
		EXPECT_EQ(QtHelpers::getInt(nullptr, "Track", "Join", 1, 1, 100), std::nullopt);
		// The queue is empty by now, so the question falls back to no.
		EXPECT_FALSE(QtHelpers::question(nullptr, "Q", "Sure?"));
		EXPECT_EQ(QtHelpers::scriptedAnswers(), 0);

		QSpinBox spin;
		QDoubleSpinBox doubleSpin;
		QComboBox combo;
		combo.addItems({"a", "b"});
		QCheckBox check;
		int signals_ = 0;
		QObject::connect(&spin, qOverload<int>(&QSpinBox::valueChanged), [&] { ++signals_; });
		QObject::connect(&doubleSpin, qOverload<double>(&QDoubleSpinBox::valueChanged), [&] { ++signals_; });
		QObject::connect(&combo, qOverload<int>(&QComboBox::currentIndexChanged), [&] { ++signals_; });
		QObject::connect(&check, &QCheckBox::toggled, [&] { ++signals_; });
		// Each call changes the widget's current value (0 to 7, 0.0 to 0.5, index 0 to 1,
		// unchecked to checked), so an ordinary setter would have raised the counter to 4.
		QtHelpers::setSilent(&spin, 7);
		QtHelpers::setSilent(&doubleSpin, 0.5);
		QtHelpers::setSilent(&combo, 1);
		QtHelpers::setSilent(&check, true);
		EXPECT_EQ(signals_, 0);
		EXPECT_EQ(spin.value(), 7);
		EXPECT_EQ(doubleSpin.value(), 0.5);
		EXPECT_EQ(combo.currentIndex(), 1);
		EXPECT_TRUE(check.isChecked());
	}

	TEST(TransformationMatrixWidget, EditsReportTheMatrixInItsOwnConvention)
	{
		mat4 pose = mat4::Identity();
		pose(0, 3) = 10.0;
		TransformationMatrixWidget widget(pose, nullptr, 0, "World", "CB Geometry", 3, 255);
		std::vector<mat4> reported;
		QObject::connect(&widget, &TransformationMatrixWidget::matrixChanged, [&](const mat4& m) { reported.push_back(m); });
		auto fields = widget.findChildren<QDoubleSpinBox*>();
		ASSERT_EQ(fields.size(), 16);
		// The 16 fields run row by row, so index 3 is row 0, column 3: the x translation set
		// above.
		EXPECT_EQ(fields[3]->value(), 10.0);
		// Shown inverted, the translation reads -10; typing -20 there moves the matrix to +20.
		widget.setShownConvention(1);
		// Changing the convention alters only what is displayed, not the matrix, so nothing is
		// reported.
		EXPECT_TRUE(reported.empty());
		EXPECT_EQ(fields[3]->value(), -10.0);
		fields[3]->clear();
		QTest::keyClicks(fields[3], "-20");
		QTest::keyClick(fields[3], Qt::Key_Enter);
		ASSERT_FALSE(reported.empty());
		// Typing may report values in between, so only the last matrix is compared. The inverse of
		// a pure shift by -20 is a shift by +20.
		EXPECT_DOUBLE_EQ(reported.back()(0, 3), 20.0);
		EXPECT_DOUBLE_EQ(widget.matrix()(0, 3), 20.0);

		OptimizationDialog dialog;
		dialog.addRigidParameters(true);
		dialog.addParameter("scale", false, true);
		// The rigid transformation adds six parameters, and "scale" makes seven.
		EXPECT_EQ(dialog.parameters().size(), 7u);
		int runs = 0;
		QObject::connect(&dialog, &OptimizationDialog::run, [&] { ++runs; });
		QTest::mouseClick(dialog.findChild<QPushButton*>(), Qt::LeftButton);
		EXPECT_EQ(runs, 1);
	}
}

namespace Kestrion::Test
{
	// A parameter's name is never cut (the first column is as wide as the longest name), its row
	// says the setting's help, limits and choices, and the editor is as high as its rows: no row
	// hides behind a scroll bar, no empty rows below them.
	TEST(PropertiesEditor, NamesWholeHelpInTheTooltipAndAsHighAsItsRows)
	{
		Properties configuration;
		configuration.setParam("inlierThresholdGainCorrection", 100.0);
		configuration.setParamAttributes("inlierThresholdGainCorrection", {{"min", "0"}, {"max", "5000"}, {"tooltip", "Pixels further from the gain than this are left out."}});
		configuration.setParam("mode", 1);
		// The choices are numbered from 0 in the order listed, which gives the tooltip "0 Off, 1
		// Fast, 2 Exact" checked below.
		configuration.setParamAttributes("mode", {{"values", "Off, Fast, Exact"}});
		// Passing true creates the missing block; its parameters become child rows of one
		// top-level row.
		auto* block = configuration.subProperties("Filter", true);
		block->setParam("kernelMode", 2);
		// Read when given, not written until set: an empty row that takes only what it reads.
		block->acceptParam<Eigen::Vector4i>("cropping");
		PropertiesEditor editor;
		editor.setProperties(configuration, true);
		// The two plain parameters take top-level rows 0 and 1 and the block takes row 2; within
		// it "cropping" comes second, after "kernelMode".
		QTreeWidgetItem* cropping = editor.topLevelItem(2)->child(1);
		ASSERT_NE(cropping, nullptr);
		EXPECT_EQ(cropping->text(0), "cropping");
		EXPECT_TRUE(cropping->text(1).isEmpty());
		// Two numbers can't fill a four-component vector, so the entry is refused and the
		// parameter stays unset; four numbers are accepted.
		cropping->setText(1, "1 2");
		EXPECT_FALSE(editor.properties().subProperties("Filter")->hasParam("cropping"));
		cropping->setText(1, "1 2 3 4");
		EXPECT_EQ(editor.properties().subProperties("Filter")->paramText("cropping"), "1 2 3 4");
		// The sizes below are read only after the editor has been shown, since column widths and
		// row rectangles depend on its layout.
		editor.show();
		const QFontMetrics metrics(editor.font());
		EXPECT_GE(editor.columnWidth(0), metrics.horizontalAdvance("inlierThresholdGainCorrection"));
		const QTreeWidgetItem* threshold = editor.topLevelItem(0);
		ASSERT_NE(threshold, nullptr);
		EXPECT_TRUE(threshold->toolTip(0).contains("Pixels further from the gain")) << threshold->toolTip(0).toStdString();
		EXPECT_TRUE(threshold->toolTip(0).contains("range [0, 5000]")) << threshold->toolTip(0).toStdString();
		EXPECT_TRUE(editor.topLevelItem(1)->toolTip(1).contains("0 Off, 1 Fast, 2 Exact")) << editor.topLevelItem(1)->toolTip(1).toStdString();
		// Every row, the nested one too, lies inside the viewport, and little is left below.
		const QTreeWidgetItem* last = editor.topLevelItem(2)->child(1);
		ASSERT_NE(last, nullptr);
		const QRect lastRow = editor.visualItemRect(last);
		EXPECT_GT(lastRow.height(), 0);
		EXPECT_LE(lastRow.bottom(), editor.viewport()->height());
		// The gap below the last row must be smaller than one row: with rows 20 pixels high, at
		// most 19 may be left over.
		EXPECT_LT(editor.viewport()->height() - lastRow.bottom(), lastRow.height());
	}
}

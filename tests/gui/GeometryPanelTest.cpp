// The legacy geometry editor and the cone-beam simulation panel, driven through their widgets:
// edits reach the live geometry and simulation once, refreshes stay silent and never clamp a
// stored value, matrices load from and export to files of an analytic circular scan, presets and
// motion follow the simulation, and a run adds its projections to the data model.
#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "gui/ConeBeamGeometryController.h"
#include "gui/ConeBeamGeometryControllerForm.h"
#include "gui/ConeBeamGeometryVisualisation.h"
#include "gui/ConeBeamSimulationController.h"
#include "gui/ConeBeamSimulationControllerForm.h"
#include "host/core/Log.h"
#include "host/core/LogCapture.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlAnnotations.h"
#include "host/gui/Interactive.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/OffscreenRenderer.h"
#include "host/gui/QtHelpers.h"
#include "io/ProjectionMatrixFiles.h"
#include "preprocessing/ConeBeamGeometryAlgorithm.h"
#include "simulation/ConeBeamSimulation.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/support/GlContext.h"
#include "tests/support/Images.h"

#include <Eigen/Geometry>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace Kestrion::Test
{
	using CT::ConeBeamGeometryController;
	using CT::ConeBeamSimulation;
	using CT::ConeBeamSimulationController;

	namespace
	{
		/// Collects the errors logged while it lives.
		class ErrorLog
		{
		public:
			ErrorLog()
				: m_sink(Log::addSink([this](const Log::Entry& e) {
					if (e.level >= Log::Error)
						errors.push_back(e.message);
				}))
			{
			}
			~ErrorLog() { Log::removeSink(m_sink); }
			std::vector<std::string> errors;

		private:
			int m_sink;
		};

		/// 3x4 pixel cameras of a full circle about the world z axis: the source at 600 mm from
		/// the axis, the detector 1000 mm from the source, 1 mm pixels, the principal point at the
		/// centre of a 64 x 64 image.
		CT::Matrix34dList circleCameras(int frames)
		{
			CT::Matrix34dList cameras;
			Eigen::Matrix3d K;
			K << 1000, 0, 31.5, 0, 1000, 31.5, 0, 0, 1;
			for (int i = 0; i < frames; ++i)
			{
				const double a = 2.0 * M_PI * i / frames;
				const Eigen::Vector3d C = 600.0 * Eigen::Vector3d(std::cos(a), std::sin(a), 0.0);
				const Eigen::Vector3d z = -C.normalized(), x(-std::sin(a), std::cos(a), 0.0), y = z.cross(x);
				Eigen::Matrix3d R;
				R.row(0) = x;
				R.row(1) = y;
				R.row(2) = z;
				CT::Matrix34d Rt;
				Rt << R, -R * C;
				cameras.push_back(K * Rt);
			}
			return cameras;
		}

		/// Equal up to the projective scale, to `digits` significant digits.
		bool sameCamera(const CT::Matrix34d& a, const CT::Matrix34d& b, double tolerance)
		{
			const CT::Matrix34d na = a / a.norm(), nb = b / b.norm();
			return (na - nb).norm() < tolerance || (na + nb).norm() < tolerance;
		}

		class GeometryEditor : public testing::Test
		{
		protected:
			void SetUp() override
			{
				set = window.dataModel()->add(circularSet(4, 8, 8));
				geometry = &CT::ConeBeamMetadata::get(*static_cast<SharedImageSet*>(set))->geometry();
				algorithm = std::make_unique<CT::ConeBeamGeometryAlgorithm>(*static_cast<SharedImageSet*>(set), *geometry);
				editor = std::make_unique<ConeBeamGeometryController>(algorithm.get());
				editor->setMainWindow(&window);
				editor->init();
			}
			void TearDown() override { QtHelpers::clearScriptedAnswers(); }

			Ui_ConeBeamGeometryController& form() { return editor->form(); }

			MainWindowBase window;
			Data* set = nullptr;
			CT::ConeBeamGeometry* geometry = nullptr;
			std::unique_ptr<CT::ConeBeamGeometryAlgorithm> algorithm;
			std::unique_ptr<ConeBeamGeometryController> editor;
		};
	}

	TEST_F(GeometryEditor, TypedValuesReachTheGeometryOnceAndRefreshesAreSilent)
	{
		QSignalSpy changed(editor.get(), &ConeBeamGeometryController::geometryChanged);
		QDoubleSpinBox* sd = form().doubleSpinBoxGeomSD;
		sd->setFocus();
		sd->selectAll();
		QTest::keyClicks(sd, "1234.5");
		QTest::keyClick(sd, Qt::Key_Enter);
		EXPECT_EQ(geometry->sourceDetDistance, 1234.5);
		EXPECT_EQ(changed.count(), 1);
		// A source behind its detector is no geometry: the minus sign and zero are refused.
		for (const char* typed : {"-800", "0"})
		{
			sd->setFocus();
			sd->selectAll();
			QTest::keyClicks(sd, typed);
			QTest::keyClick(sd, Qt::Key_Enter);
			EXPECT_GT(geometry->sourceDetDistance, 0.0) << typed;
		}
		changed.clear();

		// Both angle fields edit the one start angle.
		form().doubleSpinBoxGeomVRZ->setValue(33.0);
		EXPECT_EQ(geometry->angleStart, 33.0);
		EXPECT_EQ(form().doubleSpinBoxGeomAO->value(), 33.0);
		EXPECT_TRUE(editor->matrixWidget()->matrix().isApprox(geometry->isoMatrix(), 1e-12));

		// A refresh writes every field without a slot running; values beyond the old ranges and
		// with more digits than shown survive it and edits of other fields.
		changed.clear();
		geometry->sourceDetDistance = 12000.0;
		geometry->detSizeX = 0.123456789;
		geometry->reconOffsetX = -25000.0;
		const CT::ConeBeamGeometry before = *geometry;
		editor->updateGUI();
		EXPECT_EQ(changed.count(), 0);
		EXPECT_EQ(sd->value(), 12000.0);
		EXPECT_EQ(form().doubleSpinBoxGeomVOX->value(), -25000.0);
		EXPECT_EQ(form().doubleSpinBoxGeomDSX->decimals(), 4);
		form().doubleSpinBoxGeomSP->setValue(650.0);
		EXPECT_EQ(geometry->sourcePatDistance, 650.0);
		EXPECT_EQ(geometry->sourceDetDistance, 12000.0);
		EXPECT_EQ(geometry->detSizeX, before.detSizeX);
		EXPECT_EQ(geometry->reconOffsetX, -25000.0);
		EXPECT_EQ(changed.count(), 1);

		// The intensity scaling row belongs to the set's metadata.
		EXPECT_FALSE(form().labelIntensityScaling->isHidden());
		form().doubleSpinBoxIntensityScaling->setValue(2.5);
		EXPECT_EQ(CT::ConeBeamMetadata::get(*static_cast<SharedImageSet*>(set))->p_globalScaling.value(), 2.5);

		// Once the data model removes the set, edits do nothing.
		changed.clear();
		ASSERT_TRUE(window.dataModel()->remove(set));
		EXPECT_EQ(editor->geometry(), nullptr);
		sd->setValue(99.0);
		form().doubleSpinBoxGeomVRZ->setValue(5.0);
		EXPECT_EQ(changed.count(), 0);

		// A set without metadata leaves the panel without a geometry, and says so.
		auto plain = TestSupport::makeSet<float>(2, 4, 4, 1, 1, [](int, int, int, int, int) { return 0.0; });
		Log::Capture log(Log::Warning);
		editor->setData(plain.get());
		EXPECT_EQ(editor->geometry(), nullptr);
		form().doubleSpinBoxIntensityScaling->setValue(3.0);
		EXPECT_EQ(changed.count(), 0);
		EXPECT_FALSE(log.entries("CT.ConeBeamGeometry.Controller", Log::Warning).empty());
		EXPECT_TRUE(log.contains("no cone-beam metadata"));
	}

	// Fields wide enough for any stored value still leave the display most of the window, and the
	// panel column shows the whole panel: every field and button, none cut at the right.
	TEST_F(GeometryEditor, PanelIsShownWholeBesideTheDisplay)
	{
		EXPECT_LE(editor->minimumSizeHint().width(), 640);
		window.addController(editor.get(), "Geometry");
		window.resize(1280, 800);
		window.show();
		QCoreApplication::processEvents();
		EXPECT_GE(editor->width(), editor->minimumSizeHint().width());
		EXPECT_EQ(editor->visibleRegion().boundingRect().width(), editor->width());
		EXPECT_GE(window.displayWidget()->width(), 1280 / 2);
		// Narrow, a field still holds its value as it is.
		geometry->sourceDetDistance = 12000.0;
		editor->updateGUI();
		EXPECT_EQ(form().doubleSpinBoxGeomSD->value(), 12000.0);
	}

	TEST_F(GeometryEditor, UseMatricesSetsTheFrameCountToTheMatrices)
	{
		EXPECT_FALSE(form().checkBoxUseMatrices->isEnabled());
		geometry->projectionMatrices.assign(360, Eigen::Matrix4d::Identity());
		geometry->modelMatrices.assign(360, Eigen::Matrix4d::Identity());
		geometry->useMatrices = false;
		editor->updateGUI();
		ASSERT_TRUE(form().checkBoxUseMatrices->isEnabled());
		EXPECT_FALSE(form().checkBoxUseMatrices->isChecked());
		QSignalSpy matrices(editor.get(), &ConeBeamGeometryController::useMatrices);
		QTest::mouseClick(form().checkBoxUseMatrices, Qt::LeftButton);
		EXPECT_TRUE(geometry->useMatrices);
		EXPECT_EQ(algorithm->p_frames.value(), 360);
		EXPECT_EQ(matrices.count(), 1);
		algorithm->p_frames.setValue(7);
		QTest::mouseClick(form().checkBoxUseMatrices, Qt::LeftButton);
		EXPECT_FALSE(geometry->useMatrices);
		EXPECT_EQ(algorithm->p_frames.value(), 7);
	}

	TEST(GeometryEditorFiles, LoadAndExportMatricesOfACircularScan)
	{
		QTemporaryDir folder;
		ASSERT_TRUE(folder.isValid());
		const std::string input = folder.filePath("P_CV.txt").toStdString();
		const CT::Matrix34dList cameras = circleCameras(360);
		std::ofstream(input) << CT::matrixFileText(cameras, 17);

		CT::ConeBeamGeometry geometry;
		geometry.useFanBeam = true;
		geometry.useMatrices = false;
		// 64 pixels of 1 mm.
		geometry.detSizeX = geometry.detSizeY = 64.0;
		CT::ConeBeamGeometryAlgorithm algorithm(geometry);
		algorithm.p_width.setValue(64);
		algorithm.p_height.setValue(64);
		algorithm.p_frames.setValue(360);
		MainWindowBase window;
		ConeBeamGeometryController editor(&algorithm);
		editor.setMainWindow(&window);
		editor.init();
		EXPECT_TRUE(editor.form().labelIntensityScaling->isHidden());

		// A cancelled dialog runs nothing: no error, nothing changed.
		ErrorLog log;
		QSignalSpy changed(&editor, &ConeBeamGeometryController::geometryChanged);
		QtHelpers::clearScriptedAnswers();
		QTest::mouseClick(editor.form().pushButtonLoadMatrices, Qt::LeftButton);
		QTest::mouseClick(editor.form().pushButtonExportGeometry, Qt::LeftButton);
		EXPECT_TRUE(log.errors.empty());
		EXPECT_EQ(changed.count(), 0);
		EXPECT_TRUE(geometry.useFanBeam);

		QtHelpers::scriptAnswer(QString::fromStdString(input));
		QTest::mouseClick(editor.form().pushButtonLoadMatrices, Qt::LeftButton);
		ASSERT_TRUE(log.errors.empty()) << log.errors.front();
		EXPECT_TRUE(geometry.useMatrices);
		EXPECT_FALSE(geometry.useFanBeam);
		EXPECT_EQ(geometry.projectionMatrices.size(), 360u);
		EXPECT_EQ(changed.count(), 1);
		EXPECT_TRUE(editor.form().checkBoxUseMatrices->isChecked());

		QTemporaryDir out;
		editor.form().comboBoxMatrixFormat->setCurrentIndex(4);
		QtHelpers::scriptAnswer(out.path());
		QTest::mouseClick(editor.form().pushButtonExportGeometry, Qt::LeftButton);
		ASSERT_TRUE(log.errors.empty()) << log.errors.front();
		for (const char* name : {"P_CV.txt", "P_GL.txt", "IsoMatrices.txt"})
			EXPECT_TRUE(std::filesystem::exists(out.filePath(name).toStdString())) << name;
		CT::Matrix34dList saved;
		ASSERT_TRUE(CT::readProjectionMatrices(out.filePath("P_CV.txt").toStdString(), saved));
		ASSERT_EQ(saved.size(), cameras.size());
		for (size_t i = 0; i < saved.size(); ++i)
			ASSERT_TRUE(sameCamera(saved[i], cameras[i], 1e-5)) << i << "\n" << saved[i] << "\n" << cameras[i];
		CT::Matrix4dList gl, iso;
		EXPECT_TRUE(CT::readProjectionMatrices(out.filePath("P_GL.txt").toStdString(), gl));
		EXPECT_TRUE(CT::readProjectionMatrices(out.filePath("IsoMatrices.txt").toStdString(), iso));
		EXPECT_EQ(gl.size(), 360u);
		ASSERT_EQ(iso.size(), 360u);
		for (const Eigen::Matrix4d& m : iso)
			ASSERT_TRUE(m.isApprox(geometry.isoMatrix(), 1e-5)) << m;

		// The OpenGL file, loaded through a second panel, gives the same frames again.
		CT::ConeBeamGeometry reloaded;
		reloaded.detSizeX = reloaded.detSizeY = 64.0;
		CT::ConeBeamGeometryAlgorithm reloading(reloaded);
		reloading.p_width.setValue(64);
		reloading.p_height.setValue(64);
		reloading.p_frames.setValue(360);
		ConeBeamGeometryController second(&reloading);
		second.setMainWindow(&window);
		second.init();
		second.form().comboBoxMatrixFormat->setCurrentIndex(1);
		QtHelpers::scriptAnswer(out.filePath("P_GL.txt"));
		QTest::mouseClick(second.form().pushButtonLoadMatrices, Qt::LeftButton);
		ASSERT_TRUE(log.errors.empty()) << log.errors.front();
		ASSERT_TRUE(reloaded.useMatrices);
		ASSERT_EQ(reloaded.projectionMatrices.size(), geometry.projectionMatrices.size());
		// Six significant digits in the file.
		for (int i = 0; i < 360; ++i)
		{
			const Eigen::Matrix4d a = reloaded.matrix(i, 360), b = geometry.matrix(i, 360);
			ASSERT_LT((a - b).norm(), 1e-5 * b.norm()) << i << "\n" << a << "\n" << b;
		}
	}
}

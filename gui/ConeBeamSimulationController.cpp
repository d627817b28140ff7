#include "gui/ConeBeamSimulationController.h"

#include "gui/ConeBeamGeometryController.h"
#include "gui/ConeBeamGeometryVisualisation.h"
#include "gui/ConeBeamSimulationControllerForm.h"
#include "host/core/Log.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlAnnotations.h"
#include "host/gui/Interactive.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/QtHelpers.h"
#include "host/lib/SharedImageSet.h"
#include "preprocessing/ConeBeamGeometryAlgorithm.h"
#include "simulation/ConeBeamSimulation.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

#include <array>
#include <cmath>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* logCategory = "CT.ConeBeamSimulation";

		/// The pixel types of the data-type list, in its order.
		constexpr std::array<int, 8> dataTypes{5126, 5131, 5124, 5125, 5122, 5123, 5120, 5121};

		bool anyAbove(const Eigen::Vector3d& v, double limit) { return (v.array().abs() > limit).any(); }
	}

	int ConeBeamSimulationController::dataTypeOfIndex(int index) { return index >= 0 && index < int(dataTypes.size()) ? dataTypes[size_t(index)] : 0; }

	int ConeBeamSimulationController::indexOfDataType(int dataType)
	{
		for (size_t i = 0; i < dataTypes.size(); ++i)
			if (dataTypes[i] == dataType)
				return int(i);
		return 0;
	}

	ConeBeamSimulationController::ConeBeamSimulationController(ConeBeamSimulation* simulation)
		: AlgorithmController(simulation)
		, m_form(std::make_unique<Ui_ConeBeamSimulationController>())
		, m_simulation(simulation)
	{
		m_form->setupUi(this);
		m_form->groupBoxMotionParams->hide();
	}

	ConeBeamSimulationController::~ConeBeamSimulationController()
	{
		if (m_editor)
			if (MainWindowBase* window = mainWindow())
				window->removeController(m_editor.get());
		if (m_visualisation && m_visualisationView)
			m_visualisationView->glView()->removeObject(m_visualisation.get());
		removeMarker();
		m_form.reset();
		m_visualisation.reset();
		m_editor.reset();
	}

	void ConeBeamSimulationController::init()
	{
		Ui_ConeBeamSimulationController& f = *m_form;
		DefaultControllerDecorator* decorator = getDecorator();
		if (!decorator || !decorator->hasOwnComputeButton())
			f.pushButtonCompute->hide();
		if (!m_simulation)
			return;

		if (m_simulation->factoryInfo().data.size() == 1)
		{
			ConeBeamGeometryAlgorithm& geometry = m_simulation->geometryAlgorithm();
			Algorithm::FactoryInfo info = geometry.factoryInfo();
			info.name = "Cone-beam Geometry";
			geometry.setFactoryInfo(info);
			if (m_editor && mainWindow())
				mainWindow()->removeController(m_editor.get());
			m_editor = std::make_unique<ConeBeamGeometryController>(&geometry);
			if (MainWindowBase* window = mainWindow())
			{
				m_editor->setMainWindow(window);
				if (DefaultControllerDecorator* frame = window->addController(m_editor.get(), tr("Cone-beam Geometry")))
					frame->setClosable(false);
			}
			// The window of this host initialises only the panels it makes itself.
			m_editor->init();

			if (m_visualisation && m_visualisationView)
				m_visualisationView->glView()->removeObject(m_visualisation.get());
			m_visualisation = std::make_unique<ConeBeamGeometryVisualisation>(m_simulation->m_geometry, m_simulation->p_frames.value());
			m_visualisation->setRenderMode(ConeBeamDisplayOptions::Off);
			m_visualisation->setDrawSources(false);
			m_visualisationView = display() ? display()->view3D(0) : nullptr;
			if (m_visualisationView)
				m_visualisationView->glView()->addObject(m_visualisation.get());
		}
		else
			for (QWidget* w : std::initializer_list<QWidget*>{f.labelGeom, f.labelMotion, f.comboBoxSimGeom, f.comboBoxSimMotion, f.checkBoxShowGeometry, f.checkBoxMotionParams})
				w->hide();

		if (m_editor)
		{
			connect(m_editor.get(), &ConeBeamGeometryController::geometryChanged, this, &ConeBeamSimulationController::onEditorGeometryChanged);
			connect(m_editor.get(), &ConeBeamGeometryController::useMatrices, this, &ConeBeamSimulationController::onEditorMatricesChanged);
		}
		updateGUI();

		const auto intChanged = qOverload<int>(&QSpinBox::valueChanged);
		const auto doubleChanged = qOverload<double>(&QDoubleSpinBox::valueChanged);
		const auto indexChanged = qOverload<int>(&QComboBox::currentIndexChanged);
		connect(f.comboBoxProjection, indexChanged, this, &ConeBeamSimulationController::onBasicParsChanged);
		for (QSpinBox* box : {f.spinBoxWidth, f.spinBoxHeight, f.spinBoxFrames})
			connect(box, intChanged, this, &ConeBeamSimulationController::onBasicParsChanged);
		connect(f.comboBoxDataType, indexChanged, this, &ConeBeamSimulationController::onBasicParsChanged);
		connect(f.checkBoxPoissonNoise, &QCheckBox::toggled, this, &ConeBeamSimulationController::onBasicParsChanged);
		connect(f.spinBoxI0, doubleChanged, this, &ConeBeamSimulationController::onBasicParsChanged);
		connect(f.comboBoxSimGeom, indexChanged, this, &ConeBeamSimulationController::onGeometryModeChanged);
		connect(f.comboBoxSimGeom, indexChanged, this, &ConeBeamSimulationController::onMotionChanged);
		connect(f.comboBoxSimMotion, indexChanged, this, &ConeBeamSimulationController::onMotionChanged);
		connect(f.spinBoxFrames, intChanged, this, &ConeBeamSimulationController::onMotionChanged);
		f.checkBoxPlot->hide();
		connect(f.checkBoxPlot, &QCheckBox::toggled, this, &ConeBeamSimulationController::onMotionChanged);
		connect(f.comboBoxSimMotion, indexChanged, this, &ConeBeamSimulationController::onMotionParsChanged);
		connect(f.checkBoxMotionParams, &QCheckBox::toggled, this, &ConeBeamSimulationController::onMotionParsChanged);
		for (QSpinBox* box : {f.spinBoxPosStart, f.spinBoxPosTurn, f.spinBoxPosEnd})
			connect(box, intChanged, this, &ConeBeamSimulationController::onMotionParsChanged);
		for (QDoubleSpinBox* box : {f.doubleSpinBoxAmpStart, f.doubleSpinBoxAmpTurn, f.doubleSpinBoxAmpEnd, f.doubleSpinBoxOfsX, f.doubleSpinBoxOfsY, f.doubleSpinBoxOfsZ})
			connect(box, doubleChanged, this, &ConeBeamSimulationController::onMotionParsChanged);
		connect(f.spinBoxPar, intChanged, this, &ConeBeamSimulationController::onMotionParsChanged);
		connect(f.pushButtonOffset, &QPushButton::clicked, this, &ConeBeamSimulationController::onChooseOffset);
		if (MainWindowBase* window = mainWindow())
			connect(window->dataModel(), &DataModel::dataAboutToBeRemoved, this, &ConeBeamSimulationController::onDataDeleting);
		connect(f.pushButtonCompute, &QPushButton::clicked, this, &ConeBeamSimulationController::onCompute);

		f.checkBoxShowGeometry->setChecked(false);
		connect(f.checkBoxShowGeometry, &QCheckBox::clicked, this, &ConeBeamSimulationController::onShowGeometry);
		QtHelpers::setSilent(f.checkBoxContinuousOutput, m_simulation->p_continuousUpdates.value());
		connect(f.checkBoxContinuousOutput, &QCheckBox::clicked, this, [this](bool on) { m_simulation->p_continuousUpdates.setValue(on); });

		onBasicParsChanged();
		onMotionParsChanged();
	}

	bool ConeBeamSimulationController::matricesInUse() const
	{
		const ConeBeamGeometry& g = m_simulation->m_geometry;
		return !g.projectionMatrices.empty() && !g.modelMatrices.empty() && g.useMatrices;
	}

	void ConeBeamSimulationController::updateGUI()
	{
		if (!m_simulation)
			return;
		Ui_ConeBeamSimulationController& f = *m_form;
		ConeBeamSimulation& s = *m_simulation;
		if (s.p_width.value() != 0)
			QtHelpers::setSilent(f.spinBoxWidth, s.p_width.value());
		if (s.p_height.value() != 0)
			QtHelpers::setSilent(f.spinBoxHeight, s.p_height.value());
		if (s.p_frames.value() != 0)
			QtHelpers::setSilent(f.spinBoxFrames, s.p_frames.value());

		if (!s.m_projections)
		{
			const int geometryPreset = s.p_geometryPreset.value();
			if (geometryPreset != ConeBeamSimulation::customPreset)
			{
				QtHelpers::setSilent(f.comboBoxSimGeom, geometryPreset);
				// Offered again once stored matrices are no longer in use.
				f.comboBoxSimGeom->setEnabled(true);
				// These presets fix the frame count themselves.
				f.spinBoxFrames->setEnabled(geometryPreset < ConeBeamSimulation::SingleShot || geometryPreset > ConeBeamSimulation::EOS);
			}
			else
			{
				f.spinBoxFrames->setEnabled(!matricesInUse());
				f.comboBoxSimGeom->setEnabled(!matricesInUse());
			}
			const int motionPreset = s.p_motionPreset.value();
			if (motionPreset != ConeBeamSimulation::customPreset)
			{
				QtHelpers::setSilent(f.comboBoxSimMotion, motionPreset);
				f.comboBoxSimMotion->setEnabled(true);
			}
			else
				f.comboBoxSimMotion->setEnabled(!matricesInUse());
			f.groupBoxMotionParams->setEnabled(f.checkBoxMotionParams->isChecked() && motionPreset != ConeBeamSimulation::customPreset &&
											   motionPreset != ConeBeamSimulation::NoMotion);
		}

		QtHelpers::setSilent(f.comboBoxProjection, int(s.p_projType.value()));
		QtHelpers::setSilent(f.comboBoxDataType, indexOfDataType(int(s.p_dataType.value())));
		QtHelpers::setSilent(f.checkBoxPoissonNoise, s.p_addPoissonNoise.value());
		QtHelpers::setSilent(f.spinBoxI0, s.p_i0.value() == 0.0 ? 1.0 : s.p_i0.value());
		if (m_visualisation)
			m_visualisation->setFrameCount(s.p_frames.value());

		if (!s.m_projections && s.m_motionProperties)
		{
			const Properties& motion = *s.m_motionProperties;
			int par = 0;
			Eigen::Vector3i pos = Eigen::Vector3i::Zero();
			Eigen::Vector3d amp = Eigen::Vector3d::Zero(), ofs = Eigen::Vector3d::Zero();
			motion.param("par", par);
			motion.param("pos", pos);
			motion.param("amp", amp);
			motion.param("ofs", ofs);
			QtHelpers::setSilent(f.spinBoxPar, par);
			QtHelpers::setSilent(f.spinBoxPosStart, pos[0]);
			QtHelpers::setSilent(f.spinBoxPosTurn, pos[1]);
			QtHelpers::setSilent(f.spinBoxPosEnd, pos[2]);
			QtHelpers::setSilent(f.doubleSpinBoxAmpStart, amp[0]);
			QtHelpers::setSilent(f.doubleSpinBoxAmpTurn, amp[1]);
			QtHelpers::setSilent(f.doubleSpinBoxAmpEnd, amp[2]);
			QtHelpers::setSilent(f.doubleSpinBoxOfsX, ofs[0]);
			QtHelpers::setSilent(f.doubleSpinBoxOfsY, ofs[1]);
			QtHelpers::setSilent(f.doubleSpinBoxOfsZ, ofs[2]);
			if (anyAbove(ofs, 1e-12))
				showMarker(ofs);
		}
	}

	void ConeBeamSimulationController::onBasicParsChanged()
	{
		if (!m_simulation)
			return;
		Ui_ConeBeamSimulationController& f = *m_form;
		ConeBeamSimulation& s = *m_simulation;
		s.p_width.setValue(f.spinBoxWidth->value());
		s.p_height.setValue(f.spinBoxHeight->value());
		s.p_frames.setValue(f.spinBoxFrames->value());
		if (const int type = dataTypeOfIndex(f.comboBoxDataType->currentIndex()))
			s.p_dataType.setValue(PixelType(type));
		s.p_projType.setValue(ConeBeamSimulation::Projection(f.comboBoxProjection->currentIndex()));
		s.p_i0.setValue(f.spinBoxI0->value());
		s.p_addPoissonNoise.setValue(f.checkBoxPoissonNoise->isChecked());
		if (m_visualisation)
			m_visualisation->setFrameCount(s.p_frames.value());
	}

	void ConeBeamSimulationController::onGeometryModeChanged()
	{
		if (!m_simulation)
			return;
		m_simulation->p_geometryPreset.setValue(ConeBeamSimulation::GeometryPreset(m_form->comboBoxSimGeom->currentIndex()));
		if (m_editor)
		{
			m_editor->updateGUI();
			emit m_editor->geometryChanged();
		}
		updateGUI();
	}

	void ConeBeamSimulationController::onMotionChanged()
	{
		if (!m_simulation)
			return;
		Ui_ConeBeamSimulationController& f = *m_form;
		m_simulation->p_motionPreset.setValue(ConeBeamSimulation::MotionPreset(f.comboBoxSimMotion->currentIndex()));
		const Eigen::Vector3d offset(f.doubleSpinBoxOfsX->value(), f.doubleSpinBoxOfsY->value(), f.doubleSpinBoxOfsZ->value());
		if (m_simulation->p_motionPreset.value() != ConeBeamSimulation::NoMotion && f.spinBoxPar->value() >= 4 && anyAbove(offset, 1e-12))
			showMarker(offset);
		else
			removeMarker();
		requestRepaint();
		if (m_editor)
		{
			m_editor->updateGUI();
			emit m_editor->geometryChanged();
		}
		updateGUI();
	}

	void ConeBeamSimulationController::onMotionParsChanged()
	{
		if (!m_simulation)
			return;
		Ui_ConeBeamSimulationController& f = *m_form;
		f.groupBoxMotionParams->setVisible(f.checkBoxMotionParams->isChecked());
		const int preset = f.comboBoxSimMotion->currentIndex();
		if (preset == -1)
		{
			updateGUI();
			return;
		}
		m_simulation->p_motionPreset.setValue(ConeBeamSimulation::MotionPreset(preset));
		f.groupBoxMotionParams->setEnabled(preset != ConeBeamSimulation::NoMotion && f.checkBoxMotionParams->isChecked());
		if (preset != ConeBeamSimulation::NoMotion)
			m_simulation->setMotion(f.spinBoxPar->value(), Eigen::Vector3i(f.spinBoxPosStart->value(), f.spinBoxPosTurn->value(), f.spinBoxPosEnd->value()),
									Eigen::Vector3d(f.doubleSpinBoxAmpStart->value(), f.doubleSpinBoxAmpTurn->value(), f.doubleSpinBoxAmpEnd->value()),
									Eigen::Vector3d(f.doubleSpinBoxOfsX->value(), f.doubleSpinBoxOfsY->value(), f.doubleSpinBoxOfsZ->value()),
									preset == ConeBeamSimulation::DeviceJitter || preset == ConeBeamSimulation::IsoJitter);
		requestRepaint();
	}

	void ConeBeamSimulationController::onEditorGeometryChanged()
	{
		ConeBeamSimulation& s = *m_simulation;
		if (s.p_continuousUpdates.value())
			s.updateProjections(nullptr);
		if (!s.m_geometry.useMatrices)
		{
			if (s.p_geometryPreset.value() == ConeBeamSimulation::customPreset)
				s.p_geometryPreset.setValue(ConeBeamSimulation::HalfScan);
			if (s.p_motionPreset.value() == ConeBeamSimulation::customPreset)
				s.p_motionPreset.setValue(ConeBeamSimulation::NoMotion);
		}
		updateGUI();
		if (m_editor)
			m_editor->updateGUI();
	}

	void ConeBeamSimulationController::onEditorMatricesChanged()
	{
		ConeBeamSimulation& s = *m_simulation;
		if (s.m_geometry.useMatrices)
		{
			s.p_geometryPreset.setValue(ConeBeamSimulation::GeometryPreset(ConeBeamSimulation::customPreset));
			s.p_motionPreset.setValue(ConeBeamSimulation::MotionPreset(ConeBeamSimulation::customPreset));
			s.p_frames.setValue(int(s.m_geometry.projectionMatrices.size()));
		}
		updateGUI();
		if (m_editor)
			m_editor->updateGUI();
	}

	void ConeBeamSimulationController::onShowGeometry(bool show)
	{
		if (!m_visualisation)
			return;
		m_visualisation->setRenderMode(show ? ConeBeamDisplayOptions::Trajectory : ConeBeamDisplayOptions::Off);
		m_visualisation->setDrawSources(show);
		requestRepaint();
	}

	void ConeBeamSimulationController::showMarker(const Eigen::Vector3d& offset)
	{
		if (!m_marker)
		{
			m_marker = std::make_unique<Interactive<GlPoint, Manipulator>>(new GlPoint, nullptr, true);
			m_markerGroup = display() ? display()->viewGroup(0) : nullptr;
			if (m_markerGroup)
				m_markerGroup->addObject(m_marker.get());
		}
		if (auto* point = dynamic_cast<GlPoint*>(m_marker->object()))
			point->setPoint(offset);
	}

	void ConeBeamSimulationController::removeMarker()
	{
		if (!m_marker)
			return;
		if (m_markerGroup)
			m_markerGroup->removeObject(m_marker.get());
		m_marker.reset();
		m_markerGroup = nullptr;
	}

	void ConeBeamSimulationController::onChooseOffset()
	{
		removeMarker();
		auto* point = new GlPoint;
		auto* manipulator = new PointBasedAnnotationManipulator(*point);
		m_marker = std::make_unique<Interactive<GlPoint, PointBasedAnnotationManipulator>>(point, manipulator, true);
		manipulator->addListener(this);
		// The user's next click in a view gives the point its place.
		manipulator->setPlacementMode(true, false);
		m_markerGroup = display() ? display()->viewGroup(0) : nullptr;
		if (m_markerGroup)
			m_markerGroup->addObject(m_marker.get());
	}

	void ConeBeamSimulationController::onManipulatorEvent(Manipulator* manipulator, void* event)
	{
		if (!manipulator || !event || !m_marker || static_cast<const ManipulatorEvent*>(event)->kind != ManipulatorEvent::Moved)
			return;
		const auto* point = dynamic_cast<const GlPointBasedAnnotation*>(m_marker->object());
		// A marker that has no position yet (or lost it) says nothing about the offset.
		if (!point || point->points().empty())
			return;
		const Eigen::Vector3d p = point->points().front();
		QtHelpers::setSilent(m_form->doubleSpinBoxOfsX, p.x());
		QtHelpers::setSilent(m_form->doubleSpinBoxOfsY, p.y());
		QtHelpers::setSilent(m_form->doubleSpinBoxOfsZ, p.z());
		onMotionParsChanged();
	}

	void ConeBeamSimulationController::onDataDeleting(Data* data)
	{
		if (m_simulation && data && data == static_cast<Data*>(m_simulation->m_projections))
			m_simulation->m_projections = nullptr;
	}

	void ConeBeamSimulationController::onCompute()
	{
		if (!m_simulation)
			return;
		MainWindowBase* window = mainWindow();
		m_simulation->setProgress(window ? window->progress() : nullptr);
		m_simulation->compute();
		const int status = m_simulation->status();
		m_simulation->setProgress(nullptr);
		if (!Algorithm::isSuccess(status))
		{
			const std::string text = "The simulation failed (" + Algorithm::statusText(status) + "); nothing was added.";
			Log::log(Log::Error, logCategory, text);
			if (window)
				window->showStatusMessage(QString::fromStdString(text));
			updateGUI();
			if (m_editor)
				m_editor->updateGUI();
			return;
		}
		OwningDataList output = m_simulation->takeOutput();
		std::unique_ptr<Data> simulated;
		for (auto& item : output.release())
			if (!simulated)
				if (auto* set = dynamic_cast<SharedImageSet*>(item.get()); set && set->modality() == Data::Modality::Xray)
					simulated = std::move(item);
		if (simulated && window)
			window->dataModel()->add(std::move(simulated));
		if (window)
			window->handOverAlgorithm(m_simulation, true);
		updateGUI();
		if (m_editor)
			m_editor->updateGUI();
	}

	void ConeBeamSimulationController::requestRepaint()
	{
		if (DisplayWidgetMulti* d = display())
		{
			d->update();
			for (InteractiveView* view : d->allViews())
				view->requestUpdate();
		}
	}
}

#include "gui/XRay2D3DRegistrationAlgorithmController.h"

#include "data/ConeBeamGeometry.h"
#include "gui/ConeBeamDisplayOptions.h"
#include "gui/ConeBeamGeometryController.h"
#include "gui/Gl2D3DRegistrationController.h"
#include "gui/HistoryEntryTableModel.h"
#include "gui/NestedPanels.h"
#include "gui/XRay2D3DRegistrationInitializationController.h"
#include "gui/XRay2D3DRegistrationInitializationKeyPointsController.h"
#include "gui/XRay2D3DRegistrationInitializationPointDirectionController.h"
#include "gui/XRay2D3DRegistrationManualInitializationController.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/SignalConnection.h"
#include "host/gui/AlgorithmController.h"
#include "host/gui/AnnotationModel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/OptimizationDialog.h"
#include "host/gui/TransformationMatrixWidget.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/SharedImageSet.h"
#include "preprocessing/ConeBeamGeometryAlgorithm.h"
#include "registration/Gl2D3DRegistration.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "registration/XRay2D3DRegistrationInitializationKeyPoints.h"
#include "registration/XRay2D3DRegistrationInitializationPointDirection.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* logCategory = "CT.XRay2D3DRegistration.Controller";
		constexpr int slotCount = 4;

		using ManualPanel = XRay2D3DRegistrationManualInitializationController;
		using PoseInteraction = ManualPanel::ManualInitializationViewInteraction;

		void setMaskingMode(SharedImageSet& set, int mode)
		{
			set.components().getOrCreate<DisplayOptions2d>(set).setMaskingMode(mode);
		}

		/// Embedded panels start folded away: the registration's own panel is what the user works in.
		void collapse(DefaultControllerDecorator* frame)
		{
			if (frame)
				frame->setExpanded(false);
		}

		/// Removes every direct block of that name.
		void dropBlocks(Properties& p, const std::string& name)
		{
			while (const Properties* block = p.subProperties(name))
				p.deleteSubProperty(block);
		}
	}

	XRay2D3DRegistrationAlgorithmController::XRay2D3DRegistrationAlgorithmController(XRay2D3DRegistrationAlgorithm* algorithm, ViewGroup* viewGroup, ImageView2D* view2D)
		: DefaultAlgorithmController(algorithm, QString(), true, false)
		, m_algorithm(algorithm)
		, m_closedAlgorithm(algorithm)
		, m_view2D(view2D)
		, m_viewGroup(viewGroup)
		, m_historyModel(std::make_unique<internal::HistoryEntryTableModel>(algorithm, nullptr))
	{
	}

	XRay2D3DRegistrationAlgorithmController::~XRay2D3DRegistrationAlgorithmController()
	{
		NestedPanels::remove(*this, m_regController.get());
		NestedPanels::remove(*this, m_maskEditorController.get());
		m_dialog.reset();
		setOptimizationDialog(nullptr);

		bool wasBlocked = false;
		if (m_algorithm)
		{
			wasBlocked = m_algorithm->signalGeometryChanged.setBlocked(true);
			m_algorithm->signalResolutionLevelChanged.disconnect(this);
			m_algorithm->signalGeometryChanged.disconnect(this);
			hideOwnSets();
		}

		for (auto& panel : m_initControllers)
			panel.reset();
		NestedPanels::remove(*this, m_geometryController.get());
		m_geometryController.reset();
		m_regController.reset();
		m_maskEditorController.reset();

		if (m_algorithm)
			m_algorithm->signalGeometryChanged.setBlocked(wasBlocked);
		m_historyModel.reset();
		removeOwnViews();
		disconnectAllSignals();
	}

	XRay2D3DRegistrationInitializationController* XRay2D3DRegistrationAlgorithmController::initializationPanel(int slot) const
	{
		return slot >= 0 && slot < slotCount ? m_initControllers[size_t(slot)].get() : nullptr;
	}

	void XRay2D3DRegistrationAlgorithmController::init()
	{
		if (!m_algorithm || m_tabs)
		{
			DefaultAlgorithmController::init();
			return;
		}
		ConeBeamGeometry& geometry = m_algorithm->shotsWithGeomGeom();
		setUpViews();
		connect(this, &XRay2D3DRegistrationAlgorithmController::sceneChanged, this, &XRay2D3DRegistrationAlgorithmController::onSceneChanged);

		m_tabs = new QTabWidget(this);
		buildInitializationTab(geometry);
		layout()->addWidget(m_tabs);
		preferKeyPointsWhenAnnotated();
		buildMatrixTab(geometry);
		buildHistoryTab();
		m_initializeButton = new QPushButton(tr("(Re-) Initialize Registration"), m_initWidget);
		m_initWidget->layout()->addWidget(m_initializeButton);

		DefaultAlgorithmController::init();
		buildButtons();
		openNestedPanels();
		connectAlgorithm();

		Gl2D3DRegistration* level0 = m_algorithm->nestedRegAlg(0);
		if (level0 && level0->p_multipleDRRs.value())
			m_multipleDrrsButton->click();
		onSceneChanged();
		updateMaskDisplay();
	}

	void XRay2D3DRegistrationAlgorithmController::setUpViews()
	{
		DisplayWidgetMulti* d = display();
		if (!d)
			return;
		if (!m_view2D)
		{
			// The converted shots of the EOS variant are not the data the first view shows.
			m_ownView2D = m_algorithm->ownedShotsWithGeom(0) != nullptr;
			m_view2D = m_ownView2D ? d->addView2D() : d->view2D(0);
		}
		if (!m_viewGroup)
		{
			// A compounded volume is the registration's own and gets a group of its own.
			m_ownViewGroup = m_algorithm->volume() != m_algorithm->volumeInput();
			m_viewGroup = m_ownViewGroup ? d->addViewGroup() : d->viewGroup(0);
		}

		SharedImageSet& shots = *m_algorithm->shotsWithGeom();
		if (m_view2D)
		{
			m_view2D->setVisible(true);
			d->setVisibleData(*m_view2D, DataList{&shots});
		}
		ConeBeamDisplayOptions::get(shots.components(), shots).p_renderMode3d.setValue(ConeBeamDisplayOptions::Everything);
		if (m_viewGroup)
			for (InteractiveView* view : m_viewGroup->views())
			{
				d->setVisibleData(*view, DataList{m_algorithm->volume(), &shots});
				view->setVisible(true);
			}
		if (m_ownViewGroup)
			if (ViewGroup* first = d->viewGroup(0))
				for (InteractiveView* view : first->views())
					view->setVisible(false);
		if (m_ownView2D)
			if (ImageView2D* first = d->view2D(0))
				first->setVisible(false);
	}

	void XRay2D3DRegistrationAlgorithmController::fillPanelSlots(ConeBeamGeometry& geometry)
	{
		MainWindowBase* window = mainWindow();
		if (!window || !m_view2D || !m_viewGroup)
			return;
		for (int i = 0; i < slotCount - 1; ++i)
			m_initControllers[size_t(i)].reset();
		// The manual panel reaches the registration through the point-and-direction strategy.
		if (XRay2D3DRegistrationInitializationPointDirection* pointDirection = m_algorithm->initPointDirection())
			m_initControllers[0] = std::make_unique<ManualPanel>(geometry, nullptr, *m_view2D, *m_viewGroup, *pointDirection, *window, *m_algorithm);

		// Slot 1: the point-and-direction panel.
		m_initControllers[1] = std::make_unique<XRay2D3DRegistrationInitializationPointDirectionController>(nullptr, *m_view2D, *m_viewGroup, m_algorithm->initPointDirection(), *window);

		// Slot 2: the key-point panel.
		if (XRay2D3DRegistrationInitializationKeyPoints* keyPoints = m_algorithm->initKeyPoints())
			m_initControllers[2] = std::make_unique<XRay2D3DRegistrationInitializationKeyPointsController>(nullptr, *m_view2D, *m_viewGroup, *keyPoints, *window);
	}

	void XRay2D3DRegistrationAlgorithmController::buildInitializationTab(ConeBeamGeometry& geometry)
	{
		m_initWidget = new QWidget;
		auto* page = new QVBoxLayout(m_initWidget);
		m_tabs->addTab(m_initWidget, tr("Initialization"));
		m_initCombo = new QComboBox(m_initWidget);
		page->addWidget(m_initCombo);

		fillPanelSlots(geometry);
		const int mode = m_algorithm->p_initializationMode.value();
		for (int i = 0; i < slotCount; ++i)
			if (XRay2D3DRegistrationInitializationController* panel = initializationPanel(i))
			{
				page->addWidget(panel);
				panel->setVisible(i == mode);
				panel->setAnnotationsVisible(i == mode);
			}

		m_initCombo->addItem(tr("Manual registration"));
		for (int i = 1; i < slotCount; ++i)
		{
			XRay2D3DRegistrationInitializationController* panel = initializationPanel(i);
			m_initCombo->addItem(panel ? QString::fromStdString(panel->name()) : i == slotCount - 1 ? tr("Custom") : QString::number(i));
		}
		m_initCombo->setCurrentIndex(mode);
		connect(m_initCombo, qOverload<int>(&QComboBox::currentIndexChanged), this, &XRay2D3DRegistrationAlgorithmController::onModeChosen);
	}

	void XRay2D3DRegistrationAlgorithmController::preferKeyPointsWhenAnnotated()
	{
		MainWindowBase* window = mainWindow();
		if (!window || !window->annotationModel())
			return;
		const AnnotationModel& annotations = *window->annotationModel();
		bool annotated = !annotations.getAnnotations(m_algorithm->shotsWithGeom(), true).empty();
		if (!annotated)
			annotated = !annotations.getAnnotations(m_algorithm->volume(), true).empty();
		if (!annotated)
			return;
		m_algorithm->p_initializationMode.setValue(XRay2D3DRegistrationAlgorithm::KeyPoints);
		m_initCombo->setCurrentIndex(XRay2D3DRegistrationAlgorithm::KeyPoints);
	}

	void XRay2D3DRegistrationAlgorithmController::buildMatrixTab(ConeBeamGeometry& geometry)
	{
		m_matrixWidget = new TransformationMatrixWidget(geometry.isoMatrix(), this, 0, "World", "CB Geometry", 3, 255);
		m_matrixWidget->setShownConvention(1);
		connect(m_matrixWidget, &TransformationMatrixWidget::matrixChanged, this, &XRay2D3DRegistrationAlgorithmController::onMatrixEdited);
		m_matrixWidget->setMatrix(geometry.isoMatrix());
		m_tabs->addTab(m_matrixWidget, tr("Edit X-Ray Geometry"));
	}

	void XRay2D3DRegistrationAlgorithmController::buildHistoryTab()
	{
		m_historyView = m_historyModel->createTableView();
		m_tabs->addTab(m_historyView, tr("History"));
		m_algorithm->signalHistoryChanged.connect(this, [this] {
			if (m_historyModel)
				m_historyModel->update();
		});
	}

	void XRay2D3DRegistrationAlgorithmController::buildButtons()
	{
		m_finalizeButton = new QPushButton(tr("Finalize registration (redundant after Compute)"), this);
		layout()->addWidget(m_finalizeButton);
		auto* maskRow = new QHBoxLayout;
		buttonLayout()->addLayout(maskRow);
		m_showMasksButton = new QPushButton(tr("Toggle show masks"), this);
		m_showMasksButton->setCheckable(true);
		maskRow->addWidget(m_showMasksButton);
		m_multipleDrrsButton = new QPushButton(tr("One DRR per shot"), this);
		m_multipleDrrsButton->setCheckable(true);
		layout()->addWidget(m_multipleDrrsButton);
		m_advancedBox = new QCheckBox(tr("Show advanced optimization parameters for resolution level"), this);
		layout()->addWidget(m_advancedBox);
	}

	void XRay2D3DRegistrationAlgorithmController::openNestedPanels()
	{
		if (ConeBeamGeometryAlgorithm* geometryAlgorithm = m_algorithm->geometryAlgorithm())
		{
			std::unique_ptr<AlgorithmController> made(FactoryRegistry::createAlgorithmController(geometryAlgorithm));
			if (auto* editor = dynamic_cast<ConeBeamGeometryController*>(made.get()))
			{
				made.release();
				m_geometryController.reset(editor);
				collapse(NestedPanels::show(*this, *editor, tr("Cone-beam Geometry")));
			}
			else
				Log::log(Log::Error, logCategory, "Could not create nested cone beam display controller");
		}
		else
			Log::log(Log::Error, logCategory, "Could not create cone beam geometry controller");

		if (Gl2D3DRegistration* level0 = m_algorithm->nestedRegAlg(0))
		{
			std::unique_ptr<AlgorithmController> made(FactoryRegistry::createAlgorithmController(level0));
			if (auto* gpu = dynamic_cast<Gl2D3DRegistrationController*>(made.get()))
			{
				made.release();
				m_regController.reset(gpu);
				collapse(NestedPanels::show(*this, *gpu, tr("2D-3D Registration")));
			}
		}
		updateDrrViewInteractions();

		if (MaskEditor* editor = m_algorithm->maskEditor())
		{
			m_maskEditorController = std::make_unique<MaskEditorController>(editor);
			collapse(NestedPanels::show(*this, *m_maskEditorController, tr("Mask Editor")));
		}
	}

	void XRay2D3DRegistrationAlgorithmController::connectAlgorithm()
	{
		m_algorithm->signalMasksChanged.connect(this, [this] {
			SignalBlocker block(m_algorithm->signalMasksChanged);
			if (m_maskEditorController)
				m_maskEditorController->selectionChanged();
		});
		updateComputeButton();
		m_algorithm->p_initialized.signalValueChanged.connect(this, [this] { updateComputeButton(); });

		connect(m_initializeButton, &QPushButton::clicked, this, &XRay2D3DRegistrationAlgorithmController::onInitialize);
		connect(m_finalizeButton, &QPushButton::clicked, this, [this] { m_algorithm->finalizeRegistration(); });
		connect(m_showMasksButton, &QPushButton::clicked, this, &XRay2D3DRegistrationAlgorithmController::onShowMasks);
		connect(m_multipleDrrsButton, &QPushButton::clicked, this, &XRay2D3DRegistrationAlgorithmController::onMultipleDrrs);
		connect(m_advancedBox, &QCheckBox::clicked, this, &XRay2D3DRegistrationAlgorithmController::onShowAdvanced);

		Gl2D3DRegistration* level0 = m_algorithm->nestedRegAlg(0);
		if (ConeBeamGeometryAlgorithm* geometryAlgorithm = m_algorithm->geometryAlgorithm())
			geometryAlgorithm->setProgress(m_algorithm->progress());
		if (level0)
			level0->setProgress(m_algorithm->progress());

		const auto announce = [this] { m_algorithm->signalGeometryChanged.emitSignal(); };
		if (m_geometryController)
			connect(m_geometryController.get(), &ConeBeamGeometryController::geometryChanged, this, announce);
		if (m_regController)
			connect(m_regController.get(), &Gl2D3DRegistrationController::geometryChanged, this, announce);
		m_algorithm->signalGeometryChanged.connect(this, [this] { onGeometryChanged(); });
		m_algorithm->signalResolutionLevelChanged.connect(this, [this](int level) { onResolutionLevelChanged(level); });
		m_algorithm->signalParametersChanged.connect(this, [this] { onAlgorithmParametersChanged(); });

		if (MainWindowBase* window = mainWindow())
			connect(window->dataModel(), &DataModel::dataAboutToBeRemoved, this, &XRay2D3DRegistrationAlgorithmController::dataRemoved);
	}

	void XRay2D3DRegistrationAlgorithmController::setCustomInitializationController(std::unique_ptr<XRay2D3DRegistrationInitializationController> panel)
	{
		if (!panel)
		{
			Log::log(Log::Error, logCategory, "Passed nullptr as custom controller");
			return;
		}
		// Checked before the panel there goes: a refused call keeps it.
		if (!m_initWidget)
		{
			Log::log(Log::Error, logCategory, "init() needs to be called before setting a custom ini controller");
			return;
		}
		auto& slot = m_initControllers[slotCount - 1];
		if (slot)
		{
			slot->hide();
			slot.reset();
		}
		slot = std::move(panel);
		if (auto* page = qobject_cast<QVBoxLayout*>(m_initWidget->layout()))
			page->insertWidget(1, slot.get());
		else
			Log::log(Log::Error, logCategory, "Expected QVBoxLayout but did not find one");
		slot->setVisible(m_algorithm && m_algorithm->p_initializationMode.value() == XRay2D3DRegistrationAlgorithm::Custom);
	}

	void XRay2D3DRegistrationAlgorithmController::onModeChosen(int index)
	{
		for (int i = 0; i < slotCount; ++i)
			if (XRay2D3DRegistrationInitializationController* panel = initializationPanel(i))
			{
				panel->setVisible(i == index);
				panel->setAnnotationsVisible(i == index);
			}
		if (m_algorithm && index >= 0 && index < slotCount)
			m_algorithm->p_initializationMode.setValue(XRay2D3DRegistrationAlgorithm::InitializationMode(index));
	}

	void XRay2D3DRegistrationAlgorithmController::onSceneChanged()
	{
		if (!m_algorithm)
			return;
		const int mode = m_algorithm->p_initializationMode.value();
		if (m_initCombo)
		{
			if (mode >= 0 && mode < slotCount)
				m_initCombo->setCurrentIndex(mode);
			else
				onModeChosen(-1);
		}
		for (auto& panel : m_initControllers)
			if (panel)
				panel->onSceneChanged();
		if (m_maskEditorController)
			m_maskEditorController->selectionChanged();
		repaint();
	}

	void XRay2D3DRegistrationAlgorithmController::onMatrixEdited(const Eigen::Matrix4d& matrix)
	{
		m_algorithm->shotsWithGeomGeom().setIsoMatrix(matrix);
		m_algorithm->signalGeometryChanged.emitSignal();
	}

	void XRay2D3DRegistrationAlgorithmController::onInitialize()
	{
		if (m_maskEditorController)
			m_maskEditorController->selectionChanged();
		repaint();
		if (!m_algorithm->canInitialize())
			Log::log(Log::Warning, logCategory, "Algorithm not ready for initialization");
		if (m_algorithm->initialize())
		{
			if (XRay2D3DRegistrationInitializationController* panel = initializationPanel(m_algorithm->p_initializationMode.value()))
				panel->afterInitialization();
			// The pose changed: the DRRs, the geometry editor and the matrix tab follow (a later
			// edit in a stale matrix tab would put the old pose back).
			m_algorithm->signalGeometryChanged.emitSignal();
		}
		setShotMaskingMode(m_showMasks ? 1 : 0);
		emit sceneChanged();
	}

	void XRay2D3DRegistrationAlgorithmController::onShowMasks(bool checked)
	{
		m_showMasks = checked;
		updateMaskDisplay();
		emit sceneChanged();
	}

	void XRay2D3DRegistrationAlgorithmController::onMultipleDrrs(bool checked)
	{
		if (m_regController)
		{
			m_regController->setMultipleDRRs(checked);
			m_regController->selectionChanged();
		}
		updateDrrViewInteractions();
		updateMaskDisplay();
	}

	void XRay2D3DRegistrationAlgorithmController::onShowAdvanced(bool checked)
	{
		if (!optimizationDialog())
			onResolutionLevelChanged(m_algorithm->p_currentResolutionLevel.value());
		if (OptimizationDialog* dialog = optimizationDialog())
			dialog->setVisible(checked);
	}

	void XRay2D3DRegistrationAlgorithmController::onGeometryChanged()
	{
		if (m_regController)
		{
			m_regController->onGeometryChanged();
			for (ImageView2D* view : m_regController->views())
				if (view)
					view->requestUpdate();
		}
		if (m_geometryController)
			m_geometryController->updateGUI();
		if (m_matrixWidget)
			m_matrixWidget->setMatrix(m_algorithm->shotsWithGeomGeom().isoMatrix());
		onSceneChanged();
	}

	void XRay2D3DRegistrationAlgorithmController::updateDrrViewInteractions()
	{
		MainWindowBase* window = mainWindow();
		if (!m_regController || !window)
			return;
		const QList<ImageView2D*> views = m_regController->views();
		for (int i = 0; i < views.size(); ++i)
		{
			ImageView2D* view = views[i];
			if (!view)
				continue;
			// One shared DRR follows the shots' focus frame.
			const int shot = views.size() == 1 ? -1 : i;
			PoseInteraction* existing = nullptr;
			for (ViewInteraction* interaction : view->interactions())
				if (auto* pose = dynamic_cast<PoseInteraction*>(interaction))
					existing = pose;
			if (existing)
				existing->setSisIndex(shot);
			else
				view->addInteraction(new PoseInteraction(*view, *m_algorithm, *window, shot), 0);
		}
	}

	void XRay2D3DRegistrationAlgorithmController::updateMaskDisplay()
	{
		const int mode = m_showMasks ? 1 : 0;
		const int levels = m_algorithm->p_numResolutionLevels.value();
		for (int l = 0; l < levels; ++l)
		{
			Gl2D3DRegistration* r = m_algorithm->nestedRegAlg(l);
			if (!r)
				continue;
			setMaskingMode(r->shots(), mode);
			for (int j = 0; j < r->drrCount(); ++j)
				if (SharedImageSet* drr = r->drr(j))
					setMaskingMode(*drr, mode);
			for (size_t j = 0; j < r->weightImages.size() && m_regController; ++j)
				if (SharedImageSet* weights = m_regController->weightImage(int(j)))
					setMaskingMode(*weights, mode);
		}
	}

	void XRay2D3DRegistrationAlgorithmController::setShotMaskingMode(int mode)
	{
		setMaskingMode(*m_algorithm->shotsWithGeom(), mode);
	}

	void XRay2D3DRegistrationAlgorithmController::updateComputeButton()
	{
		if (QPushButton* compute = computeButton())
			compute->setEnabled(m_algorithm->p_initialized.value());
	}

	void XRay2D3DRegistrationAlgorithmController::onResolutionLevelChanged(int currentResolution)
	{
		if (!m_algorithm)
			return;
		Gl2D3DRegistration* r = m_algorithm->nestedRegAlg(currentResolution);
		if (m_regController && r)
		{
			m_regController->setRegDRR(*r);
			m_regController->setRegOptimize(*r);
			m_regController->selectionChanged();
			// Another level may bring other DRR views.
			updateDrrViewInteractions();
		}
		const int levels = m_algorithm->p_numResolutionLevels.value();
		Gl2D3DRegistration* level0 = m_algorithm->nestedRegAlg(0);
		if (levels < 0 || currentResolution >= levels || !level0)
			return;
		if (!optimizationDialog())
		{
			m_dialog = std::make_unique<OptimizationDialog>(this);
			m_dialog->setAlwaysUpdateGUI(true);
			OptimizationDialog* dialog = m_dialog.get();
			connect(dialog, &OptimizationDialog::run, this, &XRay2D3DRegistrationAlgorithmController::onOptDialogRun);
			connect(dialog, &OptimizationDialog::selectResult, this, [dialog](int index) { dialog->evaluateStudyResult(index); });
			setOptimizationDialog(dialog);
		}
		OptimizationDialog& dialog = *optimizationDialog();
		// The dialog always edits level 0's optimiser, whichever level is shown.
		if (level0->p_parameterMode.value() > Gl2D3DRegistration::Iso)
			for (int i = 0; i < ConeBeamGeometry::numPars(); ++i)
			{
				const char* name = ConeBeamGeometry::parName(i);
				dialog.addParameter(name ? name : "", i == 0, true);
			}
		else
			dialog.addRigidParameters(true);
		if (!level0->optimizer())
			level0->setOptimizer(level0->createDefaultOptimizer());
		dialog.setOptimizer(level0->optimizer());
	}

	void XRay2D3DRegistrationAlgorithmController::onOptDialogRun()
	{
		const int levels = m_algorithm->p_numResolutionLevels.value();
		const int current = m_algorithm->p_currentResolutionLevel.value();
		Gl2D3DRegistration* r = m_algorithm->nestedRegAlg(current);
		if (levels < 0 || current >= levels || !r)
		{
			Log::log(Log::Error, logCategory, "Invalid resolution configuration");
			return;
		}
		if (OptimizationDialog* dialog = optimizationDialog())
			dialog->createOptimizer(false);
		r->p_drrMode.setValue(Gl2D3DRegistration::Masked);
		if (m_regController)
		{
			m_regController->setRegOptimize(*r);
			m_regController->computeSilent();
			m_algorithm->saveOptimizationResult();
		}
		r->p_drrMode.setValue(Gl2D3DRegistration::Full);
		if (r->p_multipleDRRs.value())
			for (int i = 0; i < r->drrCount(); ++i)
				r->computeDrr(i);
		else
			r->computeDrr(-1);
		m_algorithm->signalGeometryChanged.emitSignal();
	}

	void XRay2D3DRegistrationAlgorithmController::onCompute()
	{
		if (!m_algorithm)
			return;
		repaint();
		if (!optimizationDialog())
			onResolutionLevelChanged(m_algorithm->p_currentResolutionLevel.value());
		if (OptimizationDialog* dialog = optimizationDialog())
			if (Gl2D3DRegistration* level0 = m_algorithm->nestedRegAlg(0))
				if (std::shared_ptr<Optimizer> optimizer = dialog->createOptimizer(true))
					level0->setOptimizer(std::move(optimizer));
		DefaultAlgorithmController::onCompute();
		if (m_geometryController)
			m_geometryController->updateGUI();
		// The button keeps its check state: its next click turns masks off, which they already are.
		setShotMaskingMode(0);
		m_showMasks = false;
		emit sceneChanged();
	}

	void XRay2D3DRegistrationAlgorithmController::updatePropertiesWidget()
	{
		if (!parameterEditor() || !m_algorithm)
			return;
		Properties properties;
		m_algorithm->configuration(&properties);
		// What the tabs and the initialisation panels edit themselves.
		for (int i = 0; i < m_algorithm->numShots(); ++i)
			dropBlocks(properties, "Shot" + std::to_string(i));
		for (const char* block : {"NestedGl2D3DRegistration", "History", "Volume"})
			dropBlocks(properties, block);
		properties.removeParam("currentHistoryEntry");
		parameterEditor()->setProperties(properties, showsNestedParameters());
		repaint();
	}

	void XRay2D3DRegistrationAlgorithmController::onAlgorithmParametersChanged()
	{
		QTimer::singleShot(0, this, [this] { updatePropertiesWidget(); });
	}

	void XRay2D3DRegistrationAlgorithmController::onParameterChanged(const std::string& name) { DefaultAlgorithmController::onParameterChanged(name); }

	void XRay2D3DRegistrationAlgorithmController::dataRemoved(Data* data)
	{
		if (!data || !m_algorithm)
			return;
		const bool compounded = m_algorithm->volume() != m_algorithm->volumeInput() && data == m_algorithm->volume();
		if (data != m_algorithm->shotsWithGeom() && !compounded)
			return;
		NestedPanels::remove(*this, m_geometryController.get());
		m_geometryController.reset();
		NestedPanels::remove(*this, m_regController.get());
		m_regController.reset();
		NestedPanels::remove(*this, m_maskEditorController.get());
		m_maskEditorController.reset();
		// This panel as the timer's context: a panel closed by another path first takes the call
		// with it, and the window must still show the algorithm when it comes.
		QPointer<MainWindowBase> window(mainWindow());
		Algorithm* closed = m_closedAlgorithm;
		QTimer::singleShot(0, this, [window, closed] {
			if (window && window->controller(closed))
				window->closeAlgorithm(closed);
		});
	}

	void XRay2D3DRegistrationAlgorithmController::hideOwnSets()
	{
		DisplayWidgetMulti* d = display();
		if (!d)
			return;
		if (m_algorithm->volume() != m_algorithm->volumeInput())
			d->hideData(m_algorithm->volume());
		for (int l = 0; l < m_algorithm->numLevels(); ++l)
			if (SharedImageSet* owned = m_algorithm->ownedShotsWithGeom(l))
			{
				d->hideData(owned);
				if (m_ownView2D && m_view2D)
					d->hideData(owned, *m_view2D);
			}
	}

	void XRay2D3DRegistrationAlgorithmController::removeOwnViews()
	{
		DisplayWidgetMulti* d = display();
		if (!d || !m_algorithm)
			return;
		SharedImageSet* shots = m_algorithm->shotsWithGeom();
		if (m_ownView2D && m_view2D)
		{
			d->hideData(shots, *m_view2D);
			d->removeView(m_view2D);
			m_view2D = nullptr;
		}
		if (m_ownViewGroup && m_viewGroup)
		{
			for (InteractiveView* view : m_viewGroup->views())
			{
				d->hideData(shots, *view);
				d->hideData(m_algorithm->volume(), *view);
				for (int l = 0; l < m_algorithm->numLevels(); ++l)
					if (SharedImageSet* owned = m_algorithm->ownedShotsWithGeom(l))
						d->hideData(owned, *view);
			}
			d->removeViewGroup(m_viewGroup);
			m_viewGroup = nullptr;
		}
	}

	void XRay2D3DRegistrationAlgorithmController::repaint()
	{
		if (DisplayWidgetMulti* d = display())
			d->refresh();
	}
}

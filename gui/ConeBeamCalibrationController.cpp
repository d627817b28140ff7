/*
 * Drives a cone-beam calibration from a form: bead points are extracted from the projections,
 * linked to tracks, matched with the phantom and calibrated, and the result goes to a 3D view and
 * two plots. The update methods copy the form into the algorithm, and the set methods fill the
 * form from it without raising signals, so the two cannot trigger each other. Points exist twice,
 * in the algorithm and in m_localPoints: algorithm steps are followed by imagePoints() to refresh
 * the copy, and edits of the copy reach the algorithm through setImagePoints(). The constructor
 * wires the form and finds the folders; init() must follow to create the views.
 */
#include "gui/ConeBeamCalibrationController.h"

#include "calibration/PointExtraction.h"
#include "gui/ConeBeamCalibrationControllerForm.h"
#include "gui/GlGeometryView.h"
#include "gui/PointEditorDialog.h"
#include "host/core/Log.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/Interactive.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/Plots.h"
#include "host/gui/QtHelpers.h"
#include "host/gui/ViewInteraction.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <sstream>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* logCategory = "CT.Calibration.Controller";

		/// The folder of a data file: the path itself when it names a folder, else its parent.
		std::string folderOf(const std::string& path)
		{
			// The error code keeps is_directory from throwing. A path that does not exist counts
			// as a file, so its parent is taken: "scan/a.nrrd" gives "scan", and a bare "a.nrrd"
			// has an empty parent and gives ".".
			std::error_code error;
			const std::filesystem::path p(path);
			if (std::filesystem::is_directory(p, error))
				return p.string();
			const std::filesystem::path parent = p.parent_path();
			return parent.empty() ? std::string(".") : parent.string();
		}

		/// A double-click in the 3D view goes back to the projection images.
		class BackToImages : public ViewInteraction
		{
		public:
			BackToImages(InteractiveView* view, ConeBeamCalibrationController* controller)
				: ViewInteraction(view)
				, m_controller(controller)
			{
			}
			bool sceneEvent(QEvent* event) override
			{
				// Returning false leaves other events to the remaining interactions of the view;
				// true marks the double-click as handled here.
				if (event->type() != QEvent::MouseButtonDblClick)
					return false;
				m_controller->showImages();
				return true;
			}

		private:
			ConeBeamCalibrationController* m_controller;
		};
	}

	ConeBeamCalibrationController::ConeBeamCalibrationController(ConeBeamCalibration* calibration)
		: AlgorithmController(calibration)
		, m_ui(std::make_unique<Ui_ConeBeamCalibrationController>())
		, m_calibration(calibration)
	{
		// The widgets must exist before connectForm() can refer to them.
		m_ui->setupUi(this);
		connectForm();
		m_pointEditor = new PointEditorDialog(this);
		connect(m_pointEditor, qOverload<int, int>(&PointEditorDialog::deletePoint), this, &ConeBeamCalibrationController::deletePoint);

		m_projections = m_calibration ? m_calibration->projections : nullptr;
		// Passing this as the receiver ties the connection to the panel, which the callback
		// captures.
		if (m_projections)
			m_projections->signalSelectionChanged.connect(this, [this] { selectionChanged(); });

		// Points and phantom of an earlier session are looked for beside the set's own file only.
		std::string file;
		// The absolute name is preferred; the plain "filename" is asked for only when the first
		// property is missing. With neither, file stays empty and so does m_dataFolder, which
		// init() takes as a sign to look for no saved results.
		if (m_projections && !m_projections->properties().param("absoluteFilename", file))
			m_projections->properties().param("filename", file);
		if (!file.empty())
			m_dataFolder = folderOf(file);
		// The output folder is chosen in three steps: the one the algorithm already has, else the
		// folder of the data, else the working directory as ".". It is thus not empty when it is
		// later used as a prefix for file names.
		m_outputFolderPath = m_calibration ? m_calibration->outputFolder : std::string();
		if (m_outputFolderPath.empty())
			m_outputFolderPath = m_dataFolder.empty() ? std::string(".") : m_dataFolder;
		setOutputFolder(m_outputFolderPath);
		readSettings();
	}

	// The form must still exist for writeSettings(), the counterpart of readSettings() in the
	// constructor. The drawn objects are cleared next, while the views that show them are still
	// there, and the views themselves go last.
	ConeBeamCalibrationController::~ConeBeamCalibrationController()
	{
		writeSettings();
		clearFramePointObjects();
		clearAllPointObjects();
		// The 3D view holds the labels and the circle: they leave it before it goes.
		clearResultObjects();
		DisplayWidgetMulti* shown = display();
		for (InteractiveView* view : {static_cast<InteractiveView*>(m_view3D), static_cast<InteractiveView*>(m_positionPlot), static_cast<InteractiveView*>(m_anglePlot)})
		{
			// The pointers can be null when the views were not created, which happens in init()
			// and not in the constructor.
			if (!view)
				continue;
			// With a display the views were handed to it in init() and have to be taken out
			// through it; without one nobody else holds them, so they are deleted here.
			if (shown)
				shown->removeView(view);
			else
				delete view;
		}
		// Both belong to the 3D view, which was given the geometry as a unique_ptr and the
		// interaction through addInteraction. They are forgotten here and must not be deleted a
		// second time.
		m_geometryView = nullptr;
		m_interaction = nullptr;
	}

	void ConeBeamCalibrationController::connectForm()
	{
		Ui_ConeBeamCalibrationController& f = *m_ui;
		const auto doubleChanged = qOverload<double>(&QDoubleSpinBox::valueChanged);
		const auto intChanged = qOverload<int>(&QSpinBox::valueChanged);
		using C = ConeBeamCalibrationController;
		// valueChanged is overloaded, hence the qOverload constants. spinBoxPointContrast stands
		// in this list because it is a QDoubleSpinBox in spite of its name.
		for (QDoubleSpinBox* box : {f.doubleSpinBoxRadiusThreshold, f.doubleSpinBoxMinDiameter, f.doubleSpinBoxMaxDiameter, f.doubleSpinBoxGradientThreshold,
				 f.doubleSpinBoxIsoThreshold, f.spinBoxPointContrast, f.doubleSpinBoxDelPointsMaxDist, f.doubleSpinBoxDuplPointsMaxDist})
			connect(box, doubleChanged, this, &C::updatePointExtractionParameters);
		for (QSpinBox* box : {f.spinBoxMinTrackLength, f.spinBoxMatchingThreshold, f.spinBoxPointTolerance})
			connect(box, intChanged, this, &C::updatePointExtractionParameters);
		connect(f.checkBoxContrastEnhancement, &QCheckBox::clicked, this, &C::updatePointExtractionParameters);
		// toggled also fires when code changes a box with setChecked, while clicked answers to the
		// user alone. init() relies on this when it unticks the mirror box at its end.
		for (QCheckBox* box : {f.checkBoxCheckConvexity, f.checkBoxMirrorElpsPoints, f.checkBoxDelPoints, f.checkBoxDuplPoints, f.checkBoxJoinTracks})
			connect(box, &QCheckBox::toggled, this, &C::updatePointExtractionParameters);
		connect(f.pushButtonExtractCurrent, &QPushButton::clicked, this, &C::onExtractPointsCurrent);
		connect(f.pushButtonExtractAll, &QPushButton::clicked, this, &C::onExtractPointsAll);
		connect(f.pushButtonTrackPoints, &QPushButton::clicked, this, &C::onTrackPoints);
		connect(f.pushButtonJoinTracks, &QPushButton::clicked, this, &C::onJoinTracks);
		// Because toggled is used, the setChecked(false) calls in onExtractPointsAll() and
		// onClearPoints() also run onShowAllPoints().
		connect(f.pushButtonShowAllPoints, &QPushButton::toggled, this, &C::onShowAllPoints);
		connect(f.pushButtonShowPointEditor, &QPushButton::toggled, this, &C::onShowPointEditor);
		connect(f.pushButtonClearPoints, &QPushButton::clicked, this, &C::onClearPoints);
		connect(f.pushButtonLoadPoints, &QPushButton::clicked, this, &C::onLoadPoints);
		connect(f.pushButtonSavePoints, &QPushButton::clicked, this, &C::onSavePoints);
		// The signal carries an index, but configurations are loaded by name, so the lambda looks
		// up the item's text.
		connect(f.comboBoxPhantomConfiguration, qOverload<int>(&QComboBox::currentIndexChanged), this,
			[this](int index) { onLoadPhantomConfiguration(m_ui->comboBoxPhantomConfiguration->itemText(index)); });
		connect(f.pushButtonSavePhantom, &QPushButton::clicked, this, &C::onSavePhantomConfiguration);
		connect(f.pushButtonDeletePhantom, &QPushButton::clicked, this, &C::onDeletePhantomConfiguration);
		connect(f.spinBoxPhantomSpheres, intChanged, this, &C::updatePhantomParameters);
		for (QDoubleSpinBox* box : {f.doubleSpinBoxPhantomDeltaHeight, f.doubleSpinBoxPhantomDeltaAngle, f.doubleSpinBoxPhantomDiameter})
			connect(box, doubleChanged, this, &C::updatePhantomParameters);
		// With clicked, a setChecked from code does not write the phantom back. init() can
		// therefore tick the custom box after loading a file without running
		// updatePhantomParameters().
		for (QCheckBox* box : {f.checkBoxCustomPhantom, f.checkBoxPhantomDoubleHelix, f.checkBoxPhantomCircular})
			connect(box, &QCheckBox::clicked, this, &C::updatePhantomParameters);
		// A phantom file is loaded while the phantom is a custom one.
		connect(f.checkBoxCustomPhantom, &QCheckBox::toggled, f.pushButtonLoadPhantom, &QWidget::setEnabled);
		connect(f.pushButtonLoadPhantom, &QPushButton::clicked, this, &C::onLoadPhantom);
		for (QCheckBox* box : {f.checkBoxAlignMatricesToDevPars, f.checkBoxOptimizePoints, f.checkBoxFixedSourcePatientDistance})
			connect(box, &QCheckBox::clicked, this, &C::updateCalibrationParameters);
		for (QDoubleSpinBox* box : {f.doubleSpinBoxFixedSourcePatientDistance, f.doubleSpinBoxPixelSize})
			connect(box, doubleChanged, this, &C::updateCalibrationParameters);
		connect(f.pushButtonCalibrate, &QPushButton::clicked, this, &C::onCalibrate);
		connect(f.pushButtonRun, &QPushButton::clicked, this, &C::onRunAll);
		connect(f.pushButtonSaveCalibration, &QPushButton::clicked, this, &C::onSaveCalibration);
		connect(f.toolButtonBrowseForOutputFolder, &QToolButton::clicked, this, &C::onBrowseForOutputFolder);
	}

	// Runs once after construction. The views come first, then the form is filled from the
	// algorithm, then saved points and a saved phantom are looked up, and at the end the focused
	// frame is drawn with whatever points were found.
	void ConeBeamCalibrationController::init()
	{
		DisplayWidgetMulti* shown = display();
		m_view2D = shown ? shown->view2D(0) : nullptr;

		auto geometry = std::make_unique<GlGeometryView>();
		// The raw pointer has to be taken before the move: afterwards the view owns the geometry
		// and the unique_ptr is empty.
		m_geometryView = geometry.get();
		m_view3D = new InteractiveView(std::move(geometry));
		m_interaction = new Interaction3D(m_view3D);
		m_interaction->setSensitivity(0.4);
		// Empties the view's list of interactions first, so that it holds just the two added
		// below.
		m_view3D->setInteractions({});
		m_view3D->addInteraction(m_interaction, -1);
		m_view3D->addInteraction(new BackToImages(m_view3D, this), 0);
		m_view3D->setBackgroundColor(QColor(0, 0, 0, 255));
		m_view3D->setVisible(false);
		m_positionPlot = new PlotView(nullptr, shown, false);
		m_anglePlot = new PlotView(nullptr, shown, false);
		m_positionPlot->setVisible(false);
		m_anglePlot->setVisible(false);
		if (shown)
			for (InteractiveView* view : {static_cast<InteractiveView*>(m_view3D), static_cast<InteractiveView*>(m_positionPlot), static_cast<InteractiveView*>(m_anglePlot)})
			{
				shown->addView(view);
				// Hidden once more after being added, so that the views stay out of sight whatever
				// addView did to their visibility.
				view->setVisible(false);
			}

		// Hidden before the form is filled: setPointExtractionParameters() shows the ellipse
		// settings only if the advanced settings are visible, so they stay hidden at the start.
		m_ui->widgetAdvancedSettings->hide();
		m_ui->widgetEllipseSettings->hide();
		setPhantomParameters();
		setCalibrationParameters();
		setPointExtractionParameters();

		if (m_calibration)
		{
			m_calibration->imagePoints(m_localPoints);
			// True for no lists at all as well as for lists that are all empty. One point in any
			// frame is enough to keep the algorithm's points and leave the file alone.
			const bool empty = std::all_of(m_localPoints.begin(), m_localPoints.end(), [](const PointList& l) { return l.empty(); });
			// Without a file of its own the set has no folder to look in: the working folder is
			// never searched.
			if (empty && !m_dataFolder.empty())
			{
				const std::string points = m_dataFolder + "/points.txt";
				std::error_code error;
				if (std::filesystem::exists(points, error) && m_calibration->loadImagePoints(points))
				{
					m_calibration->imagePoints(m_localPoints);
					const int images = m_projections ? m_projections->size() : 0;
					// There must be one list per image, since frame numbers index the lists. A
					// file with 120 lists for 100 images is dropped both here and in the
					// algorithm, which has already taken it in; clearing one side alone would
					// leave the two out of step.
					if (int(m_localPoints.size()) != images)
					{
						Log::log(Log::Warning, logCategory, "The number of points in the saved results is different from the number of images. Discarding loaded points.");
						m_localPoints.clear();
						m_calibration->setImagePoints({});
					}
					else
						Log::log(Log::Info, logCategory, "Using points from " + points);
				}
			}
			// A custom phantom already set in the algorithm takes precedence over the saved file.
			if (!m_calibration->phantom.custom && !m_dataFolder.empty())
			{
				const std::string phantom = m_dataFolder + "/phantom.txt";
				std::error_code error;
				if (std::filesystem::exists(phantom, error))
				{
					if (m_calibration->setPhantom(phantom))
					{
						// Not silent on purpose: toggled enables the load button. The call below
						// then fills the other fields from the phantom just read.
						m_ui->checkBoxCustomPhantom->setChecked(true);
						setPhantomParameters();
						Log::log(Log::Info, logCategory, "Using phantom from " + phantom);
					}
					else
						Log::log(Log::Error, logCategory, "Could not load phantom from" + phantom);
				}
			}
		}
		showFocusedFrame();
		// If the box was ticked, this raises toggled and updatePointExtractionParameters() writes
		// the change into the algorithm as well; if it was not, no signal is raised and nothing is
		// written.
		m_ui->checkBoxMirrorElpsPoints->setChecked(false);
	}

	void ConeBeamCalibrationController::selectionChanged() { showFocusedFrame(); }

	// The -1 for a missing projection set matters to callers: onExtractPointsCurrent() tests for a
	// negative frame before it calls the algorithm.
	int ConeBeamCalibrationController::focusedFrame() const { return m_projections ? m_projections->focusIndex() : -1; }

	void ConeBeamCalibrationController::onSelectedDataChanged(const DataList& data)
	{
		// The drawn points belong to the projection set, so they are shown just while that set is
		// among the selected data. The pointer is cast to Data to be compared with the entries of
		// the list.
		const bool visible = std::find(data.begin(), data.end(), static_cast<Data*>(m_projections)) != data.end();
		for (const auto* objects : {&m_framePointObjects, &m_allPointObjects})
			for (const auto& object : *objects)
				object->setVisible(visible);
	}

	// Keeps the member, the algorithm and the text field on the same folder; change the folder
	// through this method so that none of them lags behind. The constructor passes the member
	// itself, which is harmless as assigning a string to itself changes nothing.
	void ConeBeamCalibrationController::setOutputFolder(const std::string& folder)
	{
		m_outputFolderPath = folder;
		if (m_calibration)
			m_calibration->outputFolder = folder;
		m_ui->lineEditOutputFolder->setText(QString::fromStdString(folder));
	}

	// --- parameter mirroring

	void ConeBeamCalibrationController::updatePointExtractionParameters()
	{
		// One handler serves all extraction widgets, so a change to one of them copies the whole
		// group. Widgets that were not yet filled from the algorithm would overwrite its values,
		// which is why init() fills the form.
		if (!m_calibration)
			return;
		Ui_ConeBeamCalibrationController& f = *m_ui;
		ConeBeamCalibration& c = *m_calibration;
		c.pointExtractionRadThreshold = f.doubleSpinBoxRadiusThreshold->value();
		c.pointExtractionMinDiameter = f.doubleSpinBoxMinDiameter->value();
		c.pointExtractionMaxDiameter = f.doubleSpinBoxMaxDiameter->value();
		c.pointExtractionGradientThreshold = f.doubleSpinBoxGradientThreshold->value();
		c.pointExtractionIsoThreshold = f.doubleSpinBoxIsoThreshold->value();
		c.pointExtractionMinTrackLength = f.spinBoxMinTrackLength->value();
		c.pointExtractionMatchingThreshold = f.spinBoxMatchingThreshold->value();
		c.pointExtractionPointTolerance = f.spinBoxPointTolerance->value();
		c.pointExtractionPointContrast = f.spinBoxPointContrast->value();
		c.pointExtractionJoinTracks = f.checkBoxJoinTracks->isChecked();
		c.pointExtractionCheckConvexity = f.checkBoxCheckConvexity->isChecked();
		c.pointExtractionContrastEnhancement = f.checkBoxContrastEnhancement->isChecked();
		c.completeTracksWithMirrorPoints = f.checkBoxMirrorElpsPoints->isChecked();
		c.addDeletedPoints = f.checkBoxDelPoints->isChecked();
		// The algorithm holds this distance and the one for duplicates as float while the boxes
		// work in double, hence the casts in both directions.
		c.deletedPointsMaxDist = float(f.doubleSpinBoxDelPointsMaxDist->value());
		c.removeDuplicateMirrors = f.checkBoxDuplPoints->isChecked();
		c.duplicatePointsMaxDist = float(f.doubleSpinBoxDuplPointsMaxDist->value());
	}

	// The reverse of updatePointExtractionParameters(). A parameter added to one of the two has to
	// be added to the other, or the form and the algorithm drift apart.
	void ConeBeamCalibrationController::setPointExtractionParameters()
	{
		if (!m_calibration)
			return;
		using QtHelpers::setSilent;
		Ui_ConeBeamCalibrationController& f = *m_ui;
		const ConeBeamCalibration& c = *m_calibration;
		setSilent(f.doubleSpinBoxRadiusThreshold, c.pointExtractionRadThreshold);
		setSilent(f.doubleSpinBoxMinDiameter, c.pointExtractionMinDiameter);
		setSilent(f.doubleSpinBoxMaxDiameter, c.pointExtractionMaxDiameter);
		setSilent(f.doubleSpinBoxGradientThreshold, c.pointExtractionGradientThreshold);
		setSilent(f.doubleSpinBoxIsoThreshold, c.pointExtractionIsoThreshold);
		setSilent(f.spinBoxMinTrackLength, c.pointExtractionMinTrackLength);
		setSilent(f.spinBoxMatchingThreshold, c.pointExtractionMatchingThreshold);
		setSilent(f.spinBoxPointTolerance, c.pointExtractionPointTolerance);
		setSilent(f.spinBoxPointContrast, c.pointExtractionPointContrast);
		setSilent(f.checkBoxJoinTracks, c.pointExtractionJoinTracks);
		setSilent(f.checkBoxCheckConvexity, c.pointExtractionCheckConvexity);
		setSilent(f.checkBoxContrastEnhancement, c.pointExtractionContrastEnhancement);
		setSilent(f.checkBoxMirrorElpsPoints, c.completeTracksWithMirrorPoints);
		setSilent(f.checkBoxDelPoints, c.addDeletedPoints);
		setSilent(f.doubleSpinBoxDelPointsMaxDist, double(c.deletedPointsMaxDist));
		setSilent(f.checkBoxDuplPoints, c.removeDuplicateMirrors);
		setSilent(f.doubleSpinBoxDuplPointsMaxDist, double(c.duplicatePointsMaxDist));
		// The silent refresh bypasses the form's own links: the dependent widgets follow here.
		f.widgetEllipseSettings->setVisible(f.widgetAdvancedSettings->isVisibleTo(this) && c.completeTracksWithMirrorPoints);
		// Each distance can be edited only while the option that uses it is switched on.
		f.doubleSpinBoxDelPointsMaxDist->setEnabled(c.addDeletedPoints);
		f.doubleSpinBoxDuplPointsMaxDist->setEnabled(c.removeDuplicateMirrors);
	}

	void ConeBeamCalibrationController::updateCalibrationParameters()
	{
		if (!m_calibration)
			return;
		Ui_ConeBeamCalibrationController& f = *m_ui;
		m_calibration->optimizePoints = f.checkBoxOptimizePoints->isChecked();
		m_calibration->alignMatricesToDeviceParameters = f.checkBoxAlignMatricesToDevPars->isChecked();
		// Zero stands for "not fixed", so tick and distance share one number. Ticked with 600
		// stores 600; unticked stores 0, whatever the distance box shows.
		// setCalibrationParameters() derives the tick back from the number being other than 0.
		m_calibration->fixedSrcPatDist = f.checkBoxFixedSourcePatientDistance->isChecked() ? f.doubleSpinBoxFixedSourcePatientDistance->value() : 0.0;
		m_calibration->pixelSize = f.doubleSpinBoxPixelSize->value();
	}

	void ConeBeamCalibrationController::setCalibrationParameters()
	{
		if (!m_calibration)
			return;
		using QtHelpers::setSilent;
		Ui_ConeBeamCalibrationController& f = *m_ui;
		setSilent(f.checkBoxOptimizePoints, m_calibration->optimizePoints);
		setSilent(f.checkBoxAlignMatricesToDevPars, m_calibration->alignMatricesToDeviceParameters);
		// Set by hand because the silent change of the align box above does not raise the signals
		// that links in the form would follow.
		f.groupBoxOptimizeDeviceParameters->setEnabled(m_calibration->alignMatricesToDeviceParameters);
		setSilent(f.checkBoxFixedSourcePatientDistance, m_calibration->fixedSrcPatDist != 0.0);
		setSilent(f.doubleSpinBoxFixedSourcePatientDistance, m_calibration->fixedSrcPatDist);
		setSilent(f.doubleSpinBoxPixelSize, m_calibration->pixelSize);
	}

	void ConeBeamCalibrationController::updatePhantomParameters()
	{
		if (!m_calibration)
			return;
		Ui_ConeBeamCalibrationController& f = *m_ui;
		// Starts from a fresh record and sends it as a whole, so setPhantom() sees the values
		// together and not one by one.
		ConeBeamCalibration::Phantom record;
		record.custom = f.checkBoxCustomPhantom->isChecked();
		// The box shows the beads of one helix, whatever the helix count.
		record.spheres = f.spinBoxPhantomSpheres->value();
		record.deltaHeight = f.doubleSpinBoxPhantomDeltaHeight->value();
		record.deltaAngle = f.doubleSpinBoxPhantomDeltaAngle->value();
		record.diameter = f.doubleSpinBoxPhantomDiameter->value();
		record.doubleHelix = f.checkBoxPhantomDoubleHelix->isChecked();
		record.circular = f.checkBoxPhantomCircular->isChecked();
		// While the custom box is ticked the record is dropped; otherwise the helix values in the
		// form would replace a phantom read from a file.
		if (!record.custom)
			m_calibration->setPhantom(record);
	}

	void ConeBeamCalibrationController::setPhantomParameters()
	{
		if (!m_calibration)
			return;
		using QtHelpers::setSilent;
		Ui_ConeBeamCalibrationController& f = *m_ui;
		const ConeBeamCalibration::Phantom& p = m_calibration->phantom;
		setSilent(f.checkBoxCustomPhantom, p.custom);
		// The silent tick above does not raise toggled, which normally enables this button.
		f.pushButtonLoadPhantom->setEnabled(p.custom);
		// The algorithm counts the beads of both helices; the form edits those of one.
		setSilent(f.spinBoxPhantomSpheres, p.doubleHelix && !p.custom ? p.spheres / 2 : p.spheres);
		setSilent(f.doubleSpinBoxPhantomDeltaHeight, p.deltaHeight);
		setSilent(f.doubleSpinBoxPhantomDeltaAngle, p.deltaAngle);
		setSilent(f.doubleSpinBoxPhantomDiameter, p.diameter);
		setSilent(f.checkBoxPhantomDoubleHelix, p.doubleHelix);
		setSilent(f.checkBoxPhantomCircular, p.circular);
	}

	// --- points

	void ConeBeamCalibrationController::onExtractPointsAll()
	{
		if (!m_calibration)
			return;
		// Old points are removed from the algorithm and then from the copy by reading the empty
		// state back, so a cancelled run leaves no mix of old and new frames.
		m_calibration->setImagePoints({});
		m_calibration->imagePoints(m_localPoints);
		if (m_ui->pushButtonShowAllPoints->isChecked())
			m_ui->pushButtonShowAllPoints->setChecked(false);
		Progress* progress = m_calibration->progress();
		Progress::Task task(progress, "Extracting points...", m_projections ? m_projections->size() : 0);
		m_allPointsShown = false;
		// The task above counts frames on the same progress object. Detaching it from the
		// algorithm keeps the single-frame extractions from reporting their own steps into that
		// count; it is attached again after the loop.
		m_calibration->setProgress(nullptr);
		bool cancelled = false;
		for (int i = 0; m_projections && i < m_projections->size(); ++i)
		{
			// After a cancel the remaining frames are passed over without work and the loop ends
			// normally, so the progress object is still given back. Frames extracted so far keep
			// their points.
			if (cancelled)
				continue;
			m_calibration->extractPoints(i);
			m_calibration->imagePoints(m_localPoints);
			// Draws each frame as soon as it is done, so the user can judge the extraction while
			// it runs and cancel it early.
			showFrame(i);
			task.setCurrentStep(i + 1);
			cancelled = task.wasCancelled();
		}
		m_calibration->setProgress(progress);
		// A cancelled run has frames that were not processed, so the message about missing beads
		// would be misleading and is left out.
		if (!cancelled)
		{
			m_calibration->imagePoints(m_localPoints);
			if (const std::string message = m_calibration->noBeadMessage(); !message.empty())
				Log::log(Log::Warning, logCategory, message);
		}
	}

	void ConeBeamCalibrationController::onExtractPointsCurrent()
	{
		if (!m_calibration)
			return;
		m_allPointsShown = false;
		const int f = focusedFrame();
		// A negative frame would ask the algorithm for every frame at once.
		if (f < 0)
			return;
		m_calibration->extractPoints(f);
		m_calibration->imagePoints(m_localPoints);
		// Asks about this frame alone, as the others were not touched.
		if (const std::string message = m_calibration->noBeadMessage(f); !message.empty())
			Log::log(Log::Warning, logCategory, message);
		showFrame(f);
	}

	void ConeBeamCalibrationController::onTrackPoints()
	{
		if (!m_calibration)
			return;
		m_calibration->trackPoints();
		// Tracking changes the points inside the algorithm, so the copy is stale until it is read
		// again; drawing before this line would show the old tracks.
		m_calibration->imagePoints(m_localPoints);
		m_allPointsShown = false;
		showFocusedFrame();
	}

	void ConeBeamCalibrationController::onJoinTracks()
	{
		if (!m_calibration)
			return;
		// The numbers typed are those the views show, from 1; 0 names no track and is refused.
		const auto first = QtHelpers::getInt(this, tr("Join tracks"), tr("Track 1"), 1, 0, 100000);
		if (!first)
			return;
		const auto second = QtHelpers::getInt(this, tr("Join tracks"), tr("Track 2"), 1, 0, 100000);
		if (!second)
			return;
		// The dialogs accept 0 as their lower limit, so it has to be caught here: the shift to
		// numbering from 0 would turn it into -1.
		if (*first < 1 || *second < 1)
		{
			Log::log(Log::Warning, logCategory, "Track numbers start at 1: tracks not joined");
			return;
		}
		// Works on the local copy with tracks numbered from 0: typing 3 and 7 joins tracks 2 and
		// 6. The copy is then cleaned of short tracks, sorted and handed to the algorithm, so that
		// both hold the same result.
		PointExtraction::joinTracks(m_localPoints, {{*first - 1, *second - 1}});
		const int n = PointExtraction::removeIncompleteTracks(m_localPoints, m_calibration->pointExtractionMinTrackLength);
		PointExtraction::sortTracks(m_localPoints, true, false);
		m_calibration->setImagePoints(m_localPoints);
		Log::log(Log::Debug, logCategory, std::to_string(n) + " tracks");
		m_allPointsShown = false;
		showFocusedFrame();
	}

	void ConeBeamCalibrationController::onClearPoints()
	{
		m_localPoints.clear();
		if (m_calibration)
			m_calibration->setImagePoints({});
		m_allPointsShown = false;
		showFocusedFrame();
		if (m_ui->pushButtonShowAllPoints->isChecked())
			m_ui->pushButtonShowAllPoints->setChecked(false);
	}

	void ConeBeamCalibrationController::onSavePoints()
	{
		if (!m_calibration)
			return;
		const QString path = QtHelpers::getSaveFilename(dialogParent(), "cbctCalib/savePoints", tr("Save points"), tr("Text files (*.txt)"), QString::fromStdString(m_outputFolderPath));
		if (path.isEmpty())
			return;
		// saveImagePoints() gets just a path and writes what the algorithm holds. Points deleted
		// in the editor are gone from the local copy alone, so without this line they would turn
		// up in the file again.
		m_calibration->setImagePoints(m_localPoints);
		m_calibration->saveImagePoints(path.toUtf8().toStdString());
	}

	void ConeBeamCalibrationController::onLoadPoints()
	{
		if (!m_calibration)
			return;
		const QString path = QtHelpers::getOpenFilename(dialogParent(), "cbctCalib/loadPoints", tr("Load points"), tr("Text files (*.txt)"), QString::fromStdString(m_outputFolderPath));
		if (path.isEmpty())
			return;
		m_calibration->loadImagePoints(path.toUtf8().toStdString());
		// Reads back what the algorithm holds after the load, so the display follows it and not
		// the file.
		m_calibration->imagePoints(m_localPoints);
		m_allPointsShown = false;
		showFocusedFrame();
	}

	void ConeBeamCalibrationController::deletePoint(int frame, int idx)
	{
		// The limits are checked because frame and index come from the editor; a pair outside them
		// deletes nothing and merely redraws. Erasing moves later points down, so point 3 becomes
		// point 2. The change stays in the local copy until a method such as runCalibration() or
		// onSavePoints() passes it on.
		if (frame >= 0 && frame < int(m_localPoints.size()) && idx >= 0 && idx < int(m_localPoints[size_t(frame)].size()))
			m_localPoints[size_t(frame)].erase(m_localPoints[size_t(frame)].begin() + idx);
		m_allPointsShown = false;
		showFrame(frame);
	}

	void ConeBeamCalibrationController::onShowPointEditor(bool)
	{
		// Goes by the dialog's real visibility and ignores the button state: if the user closed
		// the dialog by its own frame, the next press opens it again.
		if (m_pointEditor->isVisible())
			m_pointEditor->hide();
		else
		{
			m_pointEditor->show();
			m_pointEditor->raise();
		}
	}

	// --- calibration

	bool ConeBeamCalibrationController::runCalibration()
	{
		if (!m_calibration)
			return false;
		// Labels and circle of an earlier run would show next to the new result.
		clearResultObjects();
		// Copied before the run, so the errors logged at the end are measured against the phantom
		// as it went in.
		const std::vector<Eigen::Vector3d> A = m_calibration->phantomPoints;
		const std::vector<Eigen::Vector3d> B = m_calibration->phantomPoints;
		if (m_geometryView)
			m_geometryView->setInitialPoints(A);
		// Drops tracks shorter than the minimum and returns how many remain. The shortened list is
		// stored in the algorithm at once, so the removal stays in force even if the run is
		// refused below.
		const int n = PointExtraction::removeIncompleteTracks(m_localPoints, m_calibration->pointExtractionMinTrackLength);
		m_calibration->setImagePoints(m_localPoints);
		// Each remaining track has to stand for one phantom bead. With 108 beads and 107 tracks
		// the calibration is not started.
		if (int(A.size()) != n)
		{
			Log::log(Log::Warning, logCategory,
				"Number of phantom points (" + std::to_string(A.size()) + ") and number of tracks (" + std::to_string(n) + ") do not match");
			return false;
		}

		Ui_ConeBeamCalibrationController& f = *m_ui;
		ConeBeamCalibration& c = *m_calibration;
		// These switches are set anew for each run and remain in the algorithm afterwards.
		c.optimizeDeviceParametersEnabled = false;
		c.principalPointAtImageCenter = false;
		c.alignToPhantom = true;
		c.fitDeviceParameters = true;
		// Cleared first because the loop appends: a second run would otherwise carry 28 entries in
		// place of 14.
		c.deviceParameterMask.clear();
		// The mask goes by position, one entry per box in this order. Moving a box in the list
		// would apply its tick to a different parameter.
		for (QCheckBox* box : {f.checkBoxSrcDetDist, f.checkBoxTilt, f.checkBoxAngleRange, f.checkBoxDetOffsetX, f.checkBoxDetRotation, f.checkBoxDetShearX,
				 f.checkBoxDetShearY, f.checkBoxSrcPatDist, f.checkBoxAngleStart, f.checkBoxReconOffsetX, f.checkBoxReconOffsetY, f.checkBoxReconOffsetZ,
				 f.checkBoxReconRotX, f.checkBoxReconRotY})
			c.deviceParameterMask.push_back(box->isChecked());
		c.useDeviceParameterMask = true;
		c.verbosity = 2;
		const bool ok = c.run(c.progress());
		if (!ok)
		{
			Log::log(Log::Error, logCategory, "Calibration failed");
			return false;
		}

		const Vision::DeviceParameters& d = c.deviceParameters;
		std::ostringstream parameters;
		parameters << "SrcPatDist " << d.sourcePatDistance << "\nSrcDetDist " << d.sourceDetDistance << "\nTilt " << d.angleTilt << "\nAngleRange " << d.angleRange
				   << "\nDetOffsetX " << d.detOffsetX << "\nDetRotation " << d.detRotation << "\nDetShearX " << d.detShearX << "\nDetShearY " << d.detShearY
				   << "\nAngleStart " << d.angleStart << "\nReconOffsetX " << d.reconOffsetX << "\nReconOffsetY " << d.reconOffsetY << "\nReconOffsetZ "
				   << d.reconOffsetZ << "\nReconRotX " << d.reconRotX << "\nReconRotY " << d.reconRotY << "\n";
		Log::log(Log::Info, logCategory, parameters.str());

		const std::vector<Eigen::Vector3d> X = c.calibratedPoints;
		if (m_interaction)
		{
			// The reset has to come first, or it would undo the view set next: tilted by -50
			// degrees, about -0.87 radians, around the x axis and moved 4500 units back along z.
			m_interaction->reset();
			m_interaction->setRotation(Eigen::AngleAxisd(-50.0 * std::numbers::pi / 180.0, Eigen::Vector3d::UnitX()).toRotationMatrix());
			m_interaction->setTranslation(Eigen::Vector3d(0.0, 0.0, -4500.0));
		}
		if (m_geometryView)
		{
			// The size of the first projection is used for the whole geometry; without one the
			// size is 0 by 0.
			const SharedImage* first = m_projections ? m_projections->get(0) : nullptr;
			const int w = first ? first->descriptor().width : 0;
			const int h = first ? first->descriptor().height : 0;
			m_geometryView->setGeometry(c.K, c.rotations, c.translations, w, h);
			m_geometryView->setPoints(X);
			m_geometryView->setPoints0(A);
			m_geometryView->setInitialPoints(B);
			if (m_view3D)
				m_view3D->requestUpdate();
		}
		addResultObjects(A, B, X);

		// The beads are compared by index, so the shorter of the two lists sets the limit.
		const size_t m = std::min(A.size(), X.size());
		if (m > 0)
		{
			double absolute = 0.0, relative = 0.0;
			for (size_t i = 0; i < m; ++i)
			{
				// The absolute error compares positions, the relative one the distances between
				// pairs of beads. If the whole result is shifted by 2, the absolute mean is 2 but
				// the relative one 0, which tells a misplaced phantom from a distorted one.
				absolute += (A[i] - X[i]).norm();
				for (size_t j = i + 1; j < m; ++j)
					relative += std::abs((A[i] - A[j]).norm() - (X[i] - X[j]).norm());
			}
			Log::log(Log::Debug, logCategory, "Error ground-truth to final (absolute position): " + std::to_string(absolute / double(m)));
			// A single bead has no pair and would divide by zero. For 4 beads the inner loop adds
			// 3 + 2 + 1 = 6 pairs, and the divisor is 4 * 3 / 2 = 6.
			if (m > 1)
				Log::log(Log::Debug, logCategory, "Error ground-truth to final (relative position): " + std::to_string(relative / (double(m) * double(m - 1) / 2.0)));
		}
		Log::log(Log::Info, logCategory, "Mean reprojection error: " + std::to_string(c.meanReprojectionError));
		return true;
	}

	void ConeBeamCalibrationController::onCalibrate()
	{
		// The return value is not needed here, as nothing is saved; onRunAll() uses it to decide
		// on saving.
		runCalibration();
		analyzeTrajectory();
	}

	void ConeBeamCalibrationController::onRunAll()
	{
		if (!m_calibration)
			return;
		// Becomes the highest track number plus one: tracks 0 to 7 give 8. Points with track -1
		// add 0, so t stays 0 when nothing has been tracked yet.
		int t = 0;
		for (const PointList& frame : m_localPoints)
			for (const auto& p : frame)
				t = std::max(t, p.track + 1);
		// Extraction and tracking run just when there are no tracks, so tracks the user has joined
		// or loaded are kept. The points file is likewise written for freshly extracted points
		// alone.
		if (t == 0)
		{
			onExtractPointsAll();
			t = m_calibration->trackPoints();
			m_calibration->imagePoints(m_localPoints);
			m_calibration->saveImagePoints(m_outputFolderPath + "/points.txt");
		}
		// The number of tracks to be found: the bead count of the record for a custom phantom,
		// else the number of phantom points held by the algorithm.
		const int expected = m_ui->checkBoxCustomPhantom->isChecked() ? m_calibration->phantom.spheres : int(m_calibration->phantomPoints.size());
		// Written before the comparison, so the phantom is on disk even when the tracks do not fit
		// and the user has to repair them first.
		m_calibration->savePhantom(m_outputFolderPath + "/phantom.txt");
		if (t == expected)
		{
			// Results are saved after a successful run only; a failed one leaves the output folder
			// without a new calibration.
			if (runCalibration())
				m_calibration->saveCalibration(m_outputFolderPath);
			analyzeTrajectory();
		}
		else
			QtHelpers::information(this, tr("CBCT calibration"),
				tr("Could not track all phantoms points. Please fix tracks using tools in point extraction tab and then run calibration from calibration tab."));
	}

	void ConeBeamCalibrationController::onSaveCalibration()
	{
		if (!m_calibration)
			return;
		const QString folder = QtHelpers::getExistingDirectory(this, "saveCbctCalib", tr("Save calibration"), QString::fromStdString(m_outputFolderPath));
		if (folder.isEmpty())
			Log::log(Log::Error, logCategory, "Could not save calibration because directory saveCbctCalib does not exist in current working directory");
		else
			m_calibration->saveCalibration(folder.toUtf8().toStdString());
	}

	void ConeBeamCalibrationController::onBrowseForOutputFolder()
	{
		const QString folder = QtHelpers::getExistingDirectory(dialogParent(), "cbctCalibration/outputFolder", tr("Select output folder"), QString::fromStdString(m_outputFolderPath));
		// An empty answer means the dialog was cancelled; the former folder then stays in use.
		if (!folder.isEmpty())
			setOutputFolder(folder.toUtf8().toStdString());
	}

	void ConeBeamCalibrationController::onLoadPhantom()
	{
		if (!m_calibration)
			return;
		const QString path = QtHelpers::getOpenFilename(this, "selectCbctCalibPhantom", tr("Select phantom"), tr("Text files (*.txt)"), QString::fromStdString(m_outputFolderPath));
		if (path.isEmpty())
			return;
		m_calibration->setPhantom(path.toUtf8().toStdString());
		// The form is refilled from the algorithm, so it shows the phantom now in force, including
		// its bead count and custom tick.
		setPhantomParameters();
	}
}

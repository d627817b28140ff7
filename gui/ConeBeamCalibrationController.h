#pragma once
// The panel of the phantom-based geometric calibration, step by step: bead extraction per frame,
// tracking across frames, repair of tracks (join, delete points in the point editor), the choice
// of the bead phantom (stored phantom configurations), the calibration run with the fitted device
// parameters, and the result files. The detected beads of the shown frame are drawn in the
// display's first 2D view, the calibrated trajectory in a 3D geometry view (double-click it to
// return to the images), and two plots show how regular the trajectory is.
//
// The panel writes every form value straight into the algorithm; its copy of the points is what
// the views and the point editor show, and goes to the algorithm at join, save and calibrate.
// Data, phantom and points files are looked for only in the folder of the projection set's own
// file, never in the working folder.
#include "calibration/ConeBeamCalibration.h"
#include "host/core/SignalConnection.h"
#include "host/gui/AlgorithmController.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/Plots.h"

#include <Eigen/Core>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class Ui_ConeBeamCalibrationController;

namespace Kestrion
{
	class GlObject;
	class ImageView2D;
	class Interaction3D;
	class InteractiveObject;
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class GlGeometryView;
	class PointEditorDialog;

	class ConeBeamCalibrationController : public QWidget, public AlgorithmController, public SignalReceiver
	{
		Q_OBJECT
	public:
		using PointList = ConeBeamCalibration::PointList;

		explicit ConeBeamCalibrationController(ConeBeamCalibration* calibration);
		~ConeBeamCalibrationController() override;

		QWidget* widget() override { return this; }
		void init() override;
		void configure(const Properties*) override {}
		void configuration(Properties*) const override {}
		void onSelectedDataChanged(const DataList& data) override;

		// --- what the panel shows (for its owner and tests)
		Ui_ConeBeamCalibrationController& form() const { return *m_ui; }
		const std::vector<PointList>& localPoints() const { return m_localPoints; }
		const std::string& dataFolder() const { return m_dataFolder; }
		const std::string& outputFolder() const { return m_outputFolderPath; }
		PointEditorDialog* pointEditor() const { return m_pointEditor; }
		GlGeometryView* geometryView() const { return m_geometryView; }
		InteractiveView* view3D() const { return m_view3D; }
		Interaction3D* interaction() const { return m_interaction; }
		PlotView* positionPlot() const { return m_positionPlot; }
		PlotView* anglePlot() const { return m_anglePlot; }
		const std::vector<std::unique_ptr<GlObject>>& resultObjects() const { return m_resultObjects; }
		const std::vector<std::unique_ptr<InteractiveObject>>& framePointObjects() const { return m_framePointObjects; }
		const std::vector<std::unique_ptr<InteractiveObject>>& allPointObjects() const { return m_allPointObjects; }

		/// A pixel position of frame i in the 2D view's coordinates (the frame image's pixel-to-image
		/// convention; the last frame's image for frames beyond the set).
		Eigen::Vector3d pixelToView(const Eigen::Vector2d& pixel, int frame) const;
		/// The colours of the all-points crosses, one per track: hues spread over the tracks, eight
		/// apart in turn, at saturation and value 0.9.
		static std::vector<Eigen::Vector3d> trackColors(int tracks);
		/// The colour of a point with a negative track (no entry in the table).
		static Eigen::Vector3d untrackedColor() { return Eigen::Vector3d::Constant(0.6); }

		void showFrame(int frame);
		void showPoints(int frame);
		void showGeometry();
		void showImages();
		/// Plots the deviations of the calibrated source and detector trajectories from circles.
		void analyzeTrajectory();
		/// True when the algorithm's run succeeded; the results then fill the 3D view.
		bool runCalibration();

	public slots:
		void onExtractPointsCurrent();
		void onExtractPointsAll();
		void onTrackPoints();
		void onJoinTracks();
		void onClearPoints();
		void onLoadPoints();
		void onSavePoints();
		void onShowAllPoints(bool show);
		void onShowPointEditor(bool show);
		void onCalibrate();
		void onRunAll();
		void onSaveCalibration();
		void onLoadPhantom();
		void onLoadPhantomConfiguration(const QString& config);
		void onSavePhantomConfiguration();
		void onDeletePhantomConfiguration();
		void onBrowseForOutputFolder();
		void updatePointExtractionParameters();
		void updateCalibrationParameters();
		void updatePhantomParameters();
		void deletePoint(int frame, int idx);

	private:
		void connectForm();
		void selectionChanged();
		int focusedFrame() const;
		void showFocusedFrame() { showFrame(focusedFrame()); }
		void setPointExtractionParameters();
		void setCalibrationParameters();
		void setPhantomParameters();
		void setOutputFolder(const std::string& folder);
		void readSettings();
		void writeSettings();
		void loadStandardPhantoms();
		/// Adds an item of that text to the phantom combo box unless one exists.
		void addPhantomItem(const QString& name);
		void addResultObjects(const std::vector<Eigen::Vector3d>& A, const std::vector<Eigen::Vector3d>& B, const std::vector<Eigen::Vector3d>& X);
		void clearResultObjects();
		void clearFramePointObjects();
		void clearAllPointObjects();
		void repaint2D();

		std::unique_ptr<Ui_ConeBeamCalibrationController> m_ui;
		ConeBeamCalibration* m_calibration;
		SharedImageSet* m_projections = nullptr;
		std::vector<PointList> m_localPoints;
		std::string m_dataFolder;
		std::string m_outputFolderPath;
		bool m_showAllPoints = false;
		bool m_allPointsShown = false;
		QPointer<InteractiveView> m_view2D;
		QPointer<InteractiveView> m_view3D;
		GlGeometryView* m_geometryView = nullptr;
		std::vector<std::unique_ptr<GlObject>> m_resultObjects;
		std::vector<std::unique_ptr<InteractiveObject>> m_framePointObjects;
		std::vector<std::unique_ptr<InteractiveObject>> m_allPointObjects;
		Interaction3D* m_interaction = nullptr;
		PointEditorDialog* m_pointEditor = nullptr;
		QPointer<PlotView> m_positionPlot;
		QPointer<PlotView> m_anglePlot;
	};
}

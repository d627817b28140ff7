#include "gui/GridBasedDistortionCorrectionController.h"

#include "correction/GridBasedDistortionCorrection.h"
#include "host/core/Log.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlAnnotations.h"
#include "host/gui/Interactive.h"
#include "host/gui/Manipulators.h"
#include "host/lib/SharedImageSet.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* logCategory = "CT.GridBasedDistortionCorrection.Controller";
	}

	GridBasedDistortionCorrectionController::GridBasedDistortionCorrectionController(GridBasedDistortionCorrection* algorithm)
		: DefaultAlgorithmController(algorithm, QString(), true, false)
		, m_algorithm(algorithm)
	{
	}

	GridBasedDistortionCorrectionController::~GridBasedDistortionCorrectionController()
	{
		disconnectAllSignals();
		clearObjects();
		if (DisplayWidgetMulti* d = display())
			d->removeView(m_plotView);
		delete m_plotView.data();
		for (Placement& placement : m_placements)
			if (placement.view)
				placement.view->glView()->removeObject(placement.point.get());
		m_placements.clear();
	}

	int GridBasedDistortionCorrectionController::focusFrame() const { return m_algorithm ? m_algorithm->projections().focusIndex() : -1; }

	void GridBasedDistortionCorrectionController::init()
	{
		DefaultAlgorithmController::init();
		if (!m_algorithm)
			return;
		if (!m_connected)
		{
			m_connected = true;
			m_algorithm->detectionsChanged.connect(this, &GridBasedDistortionCorrectionController::updateCircles);
			m_algorithm->gridChanged.connect(this, &GridBasedDistortionCorrectionController::updateCircles);
			m_algorithm->projections().signalSelectionChanged.connect(this, &GridBasedDistortionCorrectionController::onFrameChanged);
			m_algorithm->debugDataChanged.connect(this, &GridBasedDistortionCorrectionController::onSimilarityCurve);
		}

		DisplayWidgetMulti* d = display();
		if (d)
			d->removeView(m_plotView);
		delete m_plotView.data();
		auto* plot = new GlPlotView("T", "Similarity");
		plot->setGrid(true, false, true, true);
		m_plotView = new PlotView(plot, nullptr, false);
		if (d)
			d->addView(m_plotView);

		if (!m_button)
		{
			m_button = new QPushButton(tr("Select Missing Detection"), this);
			connect(m_button, &QPushButton::clicked, this, &GridBasedDistortionCorrectionController::startPlacement, Qt::DirectConnection);
			layout()->addWidget(m_button, 0);
		}
		// Detections restored with the algorithm are shown at once.
		updateCircles();
	}

	void GridBasedDistortionCorrectionController::clearObjects()
	{
		if (m_objectView)
		{
			GlView* view = m_objectView->glView();
			for (const auto& frame : m_circles)
				for (const auto& circle : frame)
					view->removeObject(circle.get());
			for (const auto& frame : m_latticePoints)
				for (const auto& point : frame)
					view->removeObject(point.get());
		}
		m_circles.clear();
		m_latticePoints.clear();
	}

	GlCircle* GridBasedDistortionCorrectionController::addCircle(int frame, const Eigen::Vector2d& centre, double radius, bool visible)
	{
		auto circle = std::make_unique<GlCircle>();
		circle->setAxes(Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY());
		circle->setCenter(Eigen::Vector3d(centre.x(), centre.y(), 0.0));
		circle->setRadius(radius);
		circle->setVisible(visible);
		// Drawn for the eye only: no label, and without a manipulator nothing edits it.
		circle->setLabelVisible(false);
		if (m_objectView)
			m_objectView->glView()->addObject(circle.get());
		m_circles[size_t(frame)].push_back(std::move(circle));
		return m_circles[size_t(frame)].back().get();
	}

	void GridBasedDistortionCorrectionController::updateCircles()
	{
		if (!m_algorithm)
			return;
		clearObjects();
		DisplayWidgetMulti* d = display();
		m_objectView = d ? d->view2D(0) : nullptr;
		const size_t frames = size_t(std::max(0, m_algorithm->projections().size()));
		m_circles.resize(frames);
		m_latticePoints.resize(frames);
		const int focus = focusFrame();

		if (const auto& detections = m_algorithm->detections())
			for (size_t f = 0; f < std::min(frames, detections->size()); ++f)
				for (const GridBasedDistortionCorrection::BeadDetection& bead : (*detections)[f])
				{
					m_lastBeadRadius = bead.radius;
					addCircle(int(f), bead.center, bead.radius, int(f) == focus);
				}

		const auto& transforms = m_algorithm->gridTransforms();
		for (size_t k = 0; k < std::min(frames, transforms.size()); ++k)
		{
			if (!transforms[k])
				continue;
			const Eigen::Matrix3d& M = *transforms[k];
			for (int a = -latticeReach; a < latticeReach; ++a)
				for (int b = -latticeReach; b < latticeReach; ++b)
				{
					const Eigen::Vector3d h = M * Eigen::Vector3d(a, b, 1.0);
					const Eigen::Vector2d p = h.head<2>() / h.z();
					if (!p.allFinite() || !m_algorithm->isInsideCropRadius(p, int(k)))
						continue;
					auto point = std::make_unique<GlPoint>(Eigen::Vector3d(p.x(), p.y(), 0.0));
					point->setVisible(int(k) == focus);
					if (m_objectView)
						m_objectView->glView()->addObject(point.get());
					m_latticePoints[k].push_back(std::move(point));
				}
		}
		if (m_objectView)
			m_objectView->requestUpdate();
	}

	void GridBasedDistortionCorrectionController::onFrameChanged()
	{
		const int focus = focusFrame();
		for (size_t f = 0; f < m_circles.size(); ++f)
			for (const auto& circle : m_circles[f])
				circle->setVisible(int(f) == focus);
		for (size_t f = 0; f < m_latticePoints.size(); ++f)
			for (const auto& point : m_latticePoints[f])
				point->setVisible(int(f) == focus);
		if (m_objectView)
			m_objectView->requestUpdate();
	}

	void GridBasedDistortionCorrectionController::onSimilarityCurve()
	{
		const Tensor<1>* periods = m_algorithm->debugPlotPeriods();
		const Tensor<1>* values = m_algorithm->debugPlotValues();
		GlPlotView* plot = similarityPlot();
		if (!periods || !values || !plot)
			return;
		m_plotView->setVisible(true);
		plot->addPlot2d(*periods, *values, "r-", false, true);
		m_plotView->requestUpdate();
	}

	int GridBasedDistortionCorrectionController::placementFrame() const
	{
		if (!m_algorithm || !m_algorithm->detections())
		{
			Log::log(Log::Warning, logCategory, "Detect the grid first: a missing detection is added to the detections of a frame.");
			return -1;
		}
		const int focus = focusFrame();
		if (focus < 0 || size_t(focus) >= m_algorithm->detections()->size() || size_t(focus) >= m_circles.size())
		{
			Log::log(Log::Warning, logCategory, "Frame " + std::to_string(focus) + " has no detections to add to.");
			return -1;
		}
		return focus;
	}

	void GridBasedDistortionCorrectionController::startPlacement()
	{
		if (placementFrame() < 0)
			return;
		auto* point = new GlPoint;
		auto* manipulator = new PointBasedAnnotationManipulator(*point);
		Placement& placement = m_placements.emplace_back();
		placement.point = std::make_unique<PlacementPoint>(point, manipulator, true);
		DisplayWidgetMulti* d = display();
		placement.view = d ? d->view2D(0) : nullptr;
		if (placement.view)
			placement.view->glView()->addObject(placement.point.get());
		PlacementPoint* captured = placement.point.get();
		manipulator->signalPointPlaced.connect(this, [this, captured] { finishPlacement(captured); });
		manipulator->setPlacementMode(true, true);
	}

	void GridBasedDistortionCorrectionController::finishPlacement(PlacementPoint* placement)
	{
		const auto it = std::find_if(m_placements.begin(), m_placements.end(), [&](const Placement& p) { return p.point.get() == placement; });
		if (it == m_placements.end())
			return;
		// The point has done its part: the detection's circle takes its place.
		if (it->view)
			it->view->glView()->removeObject(placement);
		const std::optional<Eigen::Vector3d> position = placement->annotation()->point();
		// Detections or the selected frame may have changed since the placement began.
		const int frame = placementFrame();
		if (!position || frame < 0)
			return;
		const Eigen::Vector2d centre = position->head<2>();
		addCircle(frame, centre, m_lastBeadRadius, true);

		GridBasedDistortionCorrection::Detections lists = *m_algorithm->detections();
		GridBasedDistortionCorrection::BeadDetection added;
		added.center = centre;
		added.radius = m_lastBeadRadius;
		added.isInlier = false;
		added.gridIndex.reset();
		added.quality = 0.0;
		lists[size_t(frame)].push_back(added);
		m_algorithm->setBeadsCenters(std::move(lists));
	}
}

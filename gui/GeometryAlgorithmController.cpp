#include "gui/GeometryAlgorithmController.h"

#include "data/ConeBeamMetadata.h"
#include "data/DetectorDataComponent.h"
#include "data/FullGeometryRepresentation.h"
#include "data/GeometryGenerator.h"
#include "data/SourceDataComponent.h"
#include "geometry/MotionModelGenerator.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/lib/Pose.h"
#include "host/lib/SharedImageSet.h"
#include "optimisation/GeometryAlgorithm.h"

#include <Eigen/LU>

namespace Kestrion::CT
{
	const std::array<GeometryAlgorithmController::Series, 9> GeometryAlgorithmController::series{{
		{"Translation X", "r-"},
		{"Translation Y", "y-"},
		{"Translation Z", "w-"},
		{"Rotation X", "m-"},
		{"Rotation Y", "b-"},
		{"Rotation Z", "g-"},
		{"Source X", "r."},
		{"Source Y", "y."},
		{"Source Z", "m."},
	}};

	namespace
	{
		/// Frame positions of the control points of a selected motion-model generator.
		std::vector<double> controlPointFrames(const ConeBeamMetadata* metadata)
		{
			const ConeBeamMetadata::GeneratorEntry* entry = metadata ? metadata->selectedGenerator() : nullptr;
			const auto* generator = entry ? dynamic_cast<const MotionModelGenerator*>(entry->get()) : nullptr;
			if (!generator)
				return {};
			const MotionModel& model = generator->motionModel();
			const size_t transforms = model.transformations().size();
			if (transforms == 0)
				return {};
			std::vector<double> frames;
			for (double location : model.controlPointLocations())
				frames.push_back(location * double(transforms - 1));
			return frames;
		}
	}

	GeometryAlgorithmController::GeometryAlgorithmController(GeometryAlgorithm* algorithm)
		: DefaultAlgorithmController(algorithm, QString(), true, false)
		, m_algorithm(algorithm)
	{
	}

	GeometryAlgorithmController::~GeometryAlgorithmController()
	{
		disconnectAllSignals();
		if (DisplayWidgetMulti* d = display())
			d->removeView(m_plotView);
		delete m_plotView.data();
	}

	void GeometryAlgorithmController::init()
	{
		DefaultAlgorithmController::init();
		if (!m_algorithm)
			return;
		if (!m_connected)
		{
			m_connected = true;
			m_algorithm->projections().signalSelectionChanged.connect(this, &GeometryAlgorithmController::updatePlotView);
			// Changes of the frames' geometry, of the generators and of the selected frame reach the
			// panel as parameter changes of the algorithm. The editor is refilled once the event
			// loop is back: the change may come from an edit in that very editor.
			m_algorithm->signalParametersChanged.connect(this, [this] {
				updatePlotView();
				if (!m_refillPending)
				{
					m_refillPending = true;
					QMetaObject::invokeMethod(
						this,
						[this] {
							m_refillPending = false;
							updatePropertiesWidget();
						},
						Qt::QueuedConnection);
				}
			});
		}
		if (!m_plotView)
		{
			auto* plot = new GlPlotView("frames", "deg/mm");
			plot->setGrid(true, false, true, true);
			m_plotView = new PlotView(plot, nullptr, true);
			m_plotView->setVisible(m_algorithm->p_plotGeometry.value());
			if (DisplayWidgetMulti* d = display())
				d->addView(m_plotView);
		}
		updatePlotView();
	}

	void GeometryAlgorithmController::onAlgorithmParametersChanged()
	{
		DefaultAlgorithmController::onAlgorithmParametersChanged();
		updatePlotView();
	}

	void GeometryAlgorithmController::onParameterChanged(const std::string& key)
	{
		DefaultAlgorithmController::onParameterChanged(key);
		updatePlotView();
	}

	std::vector<std::vector<double>> GeometryAlgorithmController::seriesValues(const SharedImageSet& set, const std::vector<Eigen::Matrix4d>* referenceMatrices,
		const std::vector<Eigen::Vector3d>* referenceSources)
	{
		const int n = set.size();
		for (int i = 0; i < n; ++i)
			if (!DetectorDataComponent::get(set, i) || !SourceDataComponent::get(set, i))
				return {};
		const bool relative = referenceMatrices && referenceSources && int(referenceMatrices->size()) >= n && int(referenceSources->size()) >= n;
		std::vector<std::vector<double>> values(series.size(), std::vector<double>(size_t(n), 0.0));
		for (int i = 0; i < n; ++i)
		{
			Eigen::Matrix4d M = DetectorDataComponent::get(set, i)->p_matrixWorldToDetector.value();
			Eigen::Vector3d S = SourceDataComponent::get(set, i)->p_locationSourceInDetectorSpace.value();
			if (relative)
			{
				M = (*referenceMatrices)[size_t(i)].inverse() * M;
				S -= (*referenceSources)[size_t(i)];
			}
			Eigen::Vector3d t, a;
			Pose::matToEuler(M, t, a);
			for (int k = 0; k < 3; ++k)
			{
				values[size_t(k)][size_t(i)] = t[k];
				values[size_t(3 + k)][size_t(i)] = a[k];
				values[size_t(6 + k)][size_t(i)] = S[k];
			}
		}
		return values;
	}

	void GeometryAlgorithmController::updatePlotView()
	{
		GlPlotView* plot = this->plot();
		if (!m_algorithm || !plot)
			return;
		const bool show = m_algorithm->p_plotGeometry.value();
		SharedImageSet& set = m_algorithm->projections();
		plot->clear();
		GlPlotLegend* legend = plot->legend();
		if (legend)
		{
			legend->clearLegend();
			legend->setTitle("Geometry parameters");
		}
		// Without the per-frame components of every frame there is nothing to chart.
		std::vector<std::vector<double>> values;
		const ConeBeamMetadata* metadata = ConeBeamMetadata::get(set);
		if (show)
		{
			std::vector<Eigen::Matrix4d> referenceMatrices;
			std::vector<Eigen::Vector3d> referenceSources;
			const std::optional<std::string>& key = m_algorithm->p_plotRelativeTo.value();
			if (key && !key->empty() && metadata)
				if (const ConeBeamMetadata::GeneratorEntry* entry = metadata->p_generator(*key); entry && entry->get())
					for (const auto& record : entry->get()->computeFullGeometryRepresentation(set))
					{
						referenceMatrices.push_back(record.matrixWorldToDetector);
						referenceSources.push_back(record.locationSourceInDetectorSpace);
					}
			const bool relative = !referenceMatrices.empty();
			values = seriesValues(set, relative ? &referenceMatrices : nullptr, relative ? &referenceSources : nullptr);
		}
		const bool plotted = show && !values.empty();
		m_plotView->setVisible(plotted);
		if (legend)
			legend->setVisible(plotted);
		if (plotted)
		{
			const int n = set.size();
			const int current = set.focusIndex();
			const std::vector<double> controlPoints = controlPointFrames(metadata);
			for (size_t k = 0; k < series.size(); ++k)
			{
				const std::vector<double>& v = values[k];
				const PlotInfo info = plot->addPlot2d(v, series[k].style, false, true);
				if (legend)
					legend->addLegend(info, series[k].name);
				if (current >= 0 && current < n)
				{
					const Eigen::Vector2d marker(current, v[size_t(current)]);
					plot->addPlot2d(&marker, 1, currentFrameStyle, false, true);
				}
				std::vector<double> xs, ys;
				for (double x : controlPoints)
					if (const int frame = int(x); x >= 0.0 && frame < n)
					{
						xs.push_back(x);
						ys.push_back(v[size_t(frame)]);
					}
				if (!xs.empty())
					plot->addPlot2d(xs, ys, controlPointStyle, false, true);
			}
		}
		m_plotView->requestUpdate();
	}
}

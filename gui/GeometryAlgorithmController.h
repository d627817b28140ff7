#pragma once
// The panel of the geometry algorithm: the generic parameter panel with the algorithm's generator
// actions, and a plot of the projection set's per-frame geometry over the frame index while
// "plotGeometry" is on: translation, Euler angles (host pose convention, degrees) and source
// position in detector space of every frame's world-to-detector matrix, nine series, with a marker
// at the selected frame and, for a selected motion-model generator, markers at its control points.
// "plotRelativeTo" names a generator whose geometry the curves are taken relative to.
//
// The plot needs the per-frame geometry components of every frame: a set still in the legacy
// representation (or one with frames lacking them) gives no plot, and nothing is read from it.
// Markers whose frame lies outside the set are left out.
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/Plots.h"

#include <QPointer>

#include <array>
#include <string>
#include <vector>

namespace Kestrion::CT
{
	class GeometryAlgorithm;

	class GeometryAlgorithmController : public DefaultAlgorithmController
	{
		Q_OBJECT
	public:
		/// The series of the plot in their order: name and plot style.
		struct Series
		{
			const char* name;
			const char* style;
		};
		static const std::array<Series, 9> series;
		static constexpr const char* currentFrameStyle = "wn*";
		static constexpr const char* controlPointStyle = "yn*";

		explicit GeometryAlgorithmController(GeometryAlgorithm* algorithm);
		~GeometryAlgorithmController() override;

		void init() override;
		/// Rebuilds the plot from the set's current geometry.
		void updatePlotView();

		PlotView* plotView() const { return m_plotView; }
		GlPlotView* plot() const { return m_plotView ? m_plotView->plotView() : nullptr; }

		/// The nine value lists of the frames (series order), relative to the reference records
		/// when given; empty when a frame lacks its geometry components.
		static std::vector<std::vector<double>> seriesValues(const SharedImageSet& set, const std::vector<Eigen::Matrix4d>* referenceMatrices,
			const std::vector<Eigen::Vector3d>* referenceSources);

	protected:
		void onAlgorithmParametersChanged() override;
		void onParameterChanged(const std::string& key) override;

	private:
		GeometryAlgorithm* m_algorithm;
		QPointer<PlotView> m_plotView;
		bool m_connected = false;
		bool m_refillPending = false;
	};
}

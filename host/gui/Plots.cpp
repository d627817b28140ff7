#include "host/gui/Plots.h"

#include "host/gui/GlAnnotations.h"

#include <epoxy/gl.h>

#include <cmath>
#include <limits>

namespace Kestrion
{
	namespace
	{
		Eigen::Vector4d styleColor(const std::string& style)
		{
			for (char c : style)
				switch (c)
				{
				case 'r': return {1, 0, 0, 1};
				case 'g': return {0, 1, 0, 1};
				case 'b': return {0, 0, 1, 1};
				case 'c': return {0, 1, 1, 1};
				case 'm': return {1, 0, 1, 1};
				case 'y': return {1, 1, 0, 1};
				case 'k': return {0, 0, 0, 1};
				case 'w': return {1, 1, 1, 1};
				default: break;
				}
			return {1, 1, 1, 1};
		}

		bool hasMarker(const std::string& style) { return style.find_first_of("*o+.") != std::string::npos; }
		bool hasLine(const std::string& style) { return style.find('-') != std::string::npos || !hasMarker(style); }
	}

	/// Draws the curves in device coordinates, so that the picture always fills the view.
	class GlPlotView::Curves : public GlObject
	{
	public:
		explicit Curves(const GlPlotView& plots)
			: m_plots(plots)
		{
		}

		void draw(GlView& view) override
		{
			GL::ViewState device = view.viewState();
			device.projection.setIdentity();
			device.modelView.setIdentity();
			const GL::ViewState saved = view.viewState();
			view.setViewState(device);
			for (const Plot& plot : m_plots.plots())
			{
				std::vector<Eigen::Vector3d> points;
				for (const auto& p : plot.points)
				{
					const Eigen::Vector2d d = m_plots.toDevice(p);
					if (d.allFinite())
						points.emplace_back(d.x(), d.y(), 0.0);
				}
				const Eigen::Vector4d color = styleColor(plot.info.style);
				if (hasLine(plot.info.style) && points.size() > 1)
				{
					std::vector<Eigen::Vector3d> segments;
					for (size_t i = 1; i < points.size(); ++i)
					{
						segments.push_back(points[i - 1]);
						segments.push_back(points[i]);
					}
					m_drawing.draw(view, segments, GL_LINES, color, 1.0, 1.0);
				}
				if (hasMarker(plot.info.style) || points.size() == 1)
					m_drawing.draw(view, points, GL_POINTS, color, 1.0, 5.0);
			}
			view.setViewState(saved);
		}
		std::string typeName() const override { return "GlPlotCurves"; }

	private:
		const GlPlotView& m_plots;
		GlAnnotationDrawing m_drawing;
	};

	GlPlotView::GlPlotView(std::string xTitle, std::string yTitle)
		: m_xTitle(std::move(xTitle))
		, m_yTitle(std::move(yTitle))
		, m_legend(std::make_unique<GlPlotLegend>())
		, m_curves(std::make_unique<Curves>(*this))
	{
		addObject(m_curves.get());
	}

	GlPlotView::~GlPlotView() = default;

	PlotInfo GlPlotView::addPlot2d(const std::vector<double>& values, const std::string& style, bool first, bool second)
	{
		std::vector<Eigen::Vector2d> points;
		for (size_t i = 0; i < values.size(); ++i)
			points.emplace_back(double(i), values[i]);
		return addPlot2d(points.data(), int(points.size()), style, first, second);
	}

	PlotInfo GlPlotView::addPlot2d(const Eigen::Vector2d* points, int count, const std::string& style, bool first, bool second)
	{
		if ((!points && count > 0) || count < 0)
			return {};
		Plot plot;
		plot.info = {m_nextId++, style};
		plot.points.assign(points, points + count);
		plot.first = first;
		plot.second = second;
		m_plots.push_back(std::move(plot));
		return m_plots.back().info;
	}

	PlotInfo GlPlotView::addPlot2d(const std::vector<double>& x, const std::vector<double>& y, const std::string& style, bool first, bool second)
	{
		if (x.size() != y.size())
			return {};
		std::vector<Eigen::Vector2d> points;
		for (size_t i = 0; i < x.size(); ++i)
			points.emplace_back(x[i], y[i]);
		return addPlot2d(points.data(), int(points.size()), style, first, second);
	}

	bool GlPlotView::addValuePlot2d(int id, double value)
	{
		for (Plot& plot : m_plots)
			if (plot.info.id == id)
			{
				const double x = plot.points.empty() ? 0.0 : plot.points.back().x() + 1.0;
				plot.points.emplace_back(x, value);
				return true;
			}
		return false;
	}

	void GlPlotView::clear() { m_plots.clear(); }

	const GlPlotView::Plot* GlPlotView::plot(int id) const
	{
		for (const Plot& plot : m_plots)
			if (plot.info.id == id)
				return &plot;
		return nullptr;
	}

	void GlPlotView::setAxisTitles(const std::string& x, const std::string& y)
	{
		m_xTitle = x;
		m_yTitle = y;
	}

	void GlPlotView::setGrid(bool majorX, bool minorX, bool majorY, bool minorY) { m_grid = {majorX, minorX, majorY, minorY}; }

	void GlPlotView::setLogarithmicAxes(int mode, bool keepRange)
	{
		m_logMode = mode;
		m_keepRange = keepRange;
	}

	Eigen::Vector4d GlPlotView::range() const
	{
		constexpr double inf = std::numeric_limits<double>::infinity();
		Eigen::Vector4d r(inf, inf, -inf, -inf);
		for (const Plot& plot : m_plots)
			for (const auto& p : plot.points)
			{
				const Eigen::Vector2d q((m_logMode & 1) ? std::log10(p.x()) : p.x(), (m_logMode & 2) ? std::log10(p.y()) : p.y());
				if (!q.allFinite())
					continue;
				r.head<2>() = r.head<2>().cwiseMin(q);
				r.tail<2>() = r.tail<2>().cwiseMax(q);
			}
		if (!r.allFinite())
			return {0.0, 0.0, 1.0, 1.0};
		// A flat range still gets a height (and a single point a width).
		for (int axis = 0; axis < 2; ++axis)
			if (r[axis + 2] == r[axis])
			{
				const double half = std::max(std::abs(r[axis]) * 0.5, 0.5);
				r[axis] -= half;
				r[axis + 2] += half;
			}
		return r;
	}

	Eigen::Vector2d GlPlotView::toDevice(const Eigen::Vector2d& point) const
	{
		const Eigen::Vector4d r = range();
		const Eigen::Vector2d q((m_logMode & 1) ? std::log10(point.x()) : point.x(), (m_logMode & 2) ? std::log10(point.y()) : point.y());
		// A tenth of the range on each side: the data spans 1/1.2 of the view.
		const Eigen::Vector2d low = r.head<2>(), size = r.tail<2>() - r.head<2>();
		return ((q - low).cwiseQuotient(size) * 2.0 - Eigen::Vector2d::Ones()) / 1.2;
	}

	PlotView::PlotView(GlPlotView* plot, DisplayWidgetMulti*, bool, QWidget* parent)
		: InteractiveView(std::unique_ptr<GlView>(plot ? plot : new GlPlotView), parent)
	{
	}

	GlPlotView* PlotView::plotView() const { return static_cast<GlPlotView*>(glView()); }
}

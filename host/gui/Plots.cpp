#include "host/gui/Plots.h"

#include "frame/sdk/Tensor.h"
#include "host/gui/GlAnnotations.h"

#include <QPainter>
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

		const Eigen::Vector4d majorGridColor(0.4, 0.4, 0.4, 1.0);
		const Eigen::Vector4d minorGridColor(0.2, 0.2, 0.2, 1.0);

		/// The round step (1, 2 or 5 times a power of ten) nearest above a fifth of the span.
		double roundStep(double span)
		{
			const double raw = span / 5.0;
			const double power = std::pow(10.0, std::floor(std::log10(raw)));
			for (double mantissa : {1.0, 2.0, 5.0})
				if (mantissa * power >= raw)
					return mantissa * power;
			return 10.0 * power;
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
			drawGrid(view);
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
		/// Minor lines first, so that major lines stay visible where both fall.
		void drawGrid(GlView& view)
		{
			const Eigen::Vector4d r = m_plots.range();
			const Eigen::Vector2d low = r.head<2>(), size = r.tail<2>() - r.head<2>();
			for (bool minor : {true, false})
			{
				std::vector<Eigen::Vector3d> lines;
				for (int axis = 0; axis < 2; ++axis)
				{
					if (!m_plots.grid()[size_t(2 * axis + (minor ? 1 : 0))])
						continue;
					for (double q : m_plots.gridLines(axis, minor))
					{
						const double d = ((q - low[axis]) / size[axis] * 2.0 - 1.0) / 1.2;
						lines.push_back(axis == 0 ? Eigen::Vector3d(d, -1.0, 0.0) : Eigen::Vector3d(-1.0, d, 0.0));
						lines.push_back(axis == 0 ? Eigen::Vector3d(d, 1.0, 0.0) : Eigen::Vector3d(1.0, d, 0.0));
					}
				}
				if (!lines.empty())
					m_drawing.draw(view, lines, GL_LINES, minor ? minorGridColor : majorGridColor, 1.0, 1.0);
			}
		}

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

	PlotInfo GlPlotView::addPlot2d(const Tensor<1>& x, const Tensor<1>& y, const std::string& style, bool first, bool second)
	{
		const Tensor<1>::ConstAccess xs(x), ys(y);
		if (xs.length() != ys.length() || (xs.length() > 0 && (!xs.data() || !ys.data())))
			return {};
		std::vector<Eigen::Vector2d> points;
		for (std::uint64_t i = 0; i < xs.length(); ++i)
			points.emplace_back(xs.data()[i], ys.data()[i]);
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

	std::vector<double> GlPlotView::gridLines(int axis, bool minor) const
	{
		std::vector<double> lines;
		if (axis < 0 || axis > 1)
			return lines;
		const Eigen::Vector4d r = range();
		// The view shows a tenth of the range beyond the data on each side.
		const double span = r[axis + 2] - r[axis];
		const double from = r[axis] - 0.1 * span, to = r[axis + 2] + 0.1 * span;
		const bool logarithmic = (m_logMode & (axis + 1)) != 0;
		// Decades on a logarithmic axis when the view holds a few of them; round steps otherwise.
		if (logarithmic && to - from >= 1.0)
		{
			for (double decade = std::floor(from); decade <= to; decade += 1.0)
			{
				if (!minor)
				{
					if (decade >= from)
						lines.push_back(decade);
					continue;
				}
				for (int m = 2; m <= 9; ++m)
					if (const double q = decade + std::log10(double(m)); q >= from && q <= to)
						lines.push_back(q);
			}
			return lines;
		}
		const double major = roundStep(to - from);
		const double step = minor ? major / 5.0 : major;
		for (long long k = (long long)std::ceil(from / step); k * step <= to; ++k)
		{
			// Minor lines leave the places of the major ones to them.
			if (minor && k % 5 == 0)
				continue;
			lines.push_back(double(k) * step);
		}
		return lines;
	}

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

	QString PlotView::axisLabel(double drawnValue, bool logarithmic)
	{
		const double value = logarithmic ? std::pow(10.0, drawnValue) : drawnValue;
		// Rounding of the grid's steps leaves tiny remainders where zero is meant.
		return QString::number(std::abs(value) < 1e-12 ? 0.0 : value, 'g', 4);
	}

	void PlotView::paintEvent(QPaintEvent* event)
	{
		InteractiveView::paintEvent(event);
		const GlPlotView& plot = *plotView();
		QPainter painter(this);
		painter.setPen(QColor(220, 220, 220));
		const QFontMetrics metrics = painter.fontMetrics();
		const Eigen::Vector4d r = plot.range();
		// Drawn value of an axis to window pixels, as toDevice places the data.
		const auto toWindow = [&](int axis, double v) {
			const double device = ((v - r[axis]) / (r[axis + 2] - r[axis]) * 2.0 - 1.0) / 1.2;
			return axis == 0 ? (device + 1.0) * 0.5 * width() : (1.0 - device) * 0.5 * height();
		};
		const int bottom = height() - metrics.descent() - 2;
		for (double v : plot.gridLines(0, false))
		{
			const QString text = axisLabel(v, plot.logarithmicAxes() & 1);
			const int x = int(std::lround(toWindow(0, v))) - metrics.horizontalAdvance(text) / 2;
			if (x >= 0 && x + metrics.horizontalAdvance(text) <= width())
				painter.drawText(x, bottom, text);
		}
		for (double v : plot.gridLines(1, false))
		{
			const int y = int(std::lround(toWindow(1, v))) + metrics.ascent() / 2;
			if (y - metrics.ascent() >= 0 && y < bottom - metrics.height())
				painter.drawText(3, y, axisLabel(v, plot.logarithmicAxes() & 2));
		}
		if (!plot.xTitle().empty())
		{
			const QString text = QString::fromStdString(plot.xTitle());
			painter.drawText(width() - metrics.horizontalAdvance(text) - 4, bottom - metrics.height(), text);
		}
		if (!plot.yTitle().empty())
			painter.drawText(3, metrics.ascent() + 2, QString::fromStdString(plot.yTitle()));
		if (!plot.title().empty())
		{
			const QString text = QString::fromStdString(plot.title());
			painter.drawText((width() - metrics.horizontalAdvance(text)) / 2, metrics.ascent() + 2, text);
		}
		const GlPlotLegend* legend = plot.legend();
		if (!legend || !legend->visible())
			return;
		int y = 2 * metrics.height() + 2;
		if (!legend->title().empty())
		{
			const QString text = QString::fromStdString(legend->title());
			painter.drawText(width() - metrics.horizontalAdvance(text) - 4, y, text);
			y += metrics.height();
		}
		for (const auto& entry : legend->entries())
		{
			const Eigen::Vector4d c = styleColor(entry.plot.style);
			painter.setPen(QColor::fromRgbF(c[0], c[1], c[2]));
			const QString text = QString::fromStdString(entry.name);
			painter.drawText(width() - metrics.horizontalAdvance(text) - 4, y, text);
			y += metrics.height();
		}
	}
}

#pragma once
// Plots of the display: a GL view of 2D curves (GlPlotView) with its legend (GlPlotLegend), and
// the view widget that shows it (PlotView).
//
// The plot view fits its picture to the data: the range of every plotted x and y (through log10
// on logarithmic axes, where values that are not positive are left out), widened by a tenth on
// each side, fills the viewport. A style is a string of a colour letter (r, g, b, c, m, y, k, w;
// white when none), "-" for a line through the points and a marker ("*", "o", "+", ".") for
// points; a style with neither draws a line.
#include "host/gui/InteractiveView.h"
#include "host/lib/GlObject.h"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace Kestrion
{
	class DisplayWidgetMulti;
	template <int Order>
	class Tensor;

	/// What addPlot2d hands back: the plot's id (-1 when nothing was added) and its style.
	struct PlotInfo
	{
		int id = -1;
		std::string style;
	};

	class GlPlotLegend
	{
	public:
		struct Entry
		{
			PlotInfo plot;
			std::string name;
		};
		void clearLegend() { m_entries.clear(); }
		void setTitle(const std::string& title) { m_title = title; }
		const std::string& title() const { return m_title; }
		void addLegend(const PlotInfo& plot, const std::string& name) { m_entries.push_back({plot, name}); }
		const std::vector<Entry>& entries() const { return m_entries; }
		void setVisible(bool visible) { m_visible = visible; }
		bool visible() const { return m_visible; }

	private:
		std::string m_title;
		std::vector<Entry> m_entries;
		bool m_visible = true;
	};

	class GlPlotView : public GlView
	{
	public:
		struct Plot
		{
			PlotInfo info;
			std::vector<Eigen::Vector2d> points;
			/// The two flags of addPlot2d, as given.
			bool first = false;
			bool second = true;
		};

		GlPlotView(std::string xTitle = {}, std::string yTitle = {});
		~GlPlotView() override;
		int type() const override { return 2; }

		/// y over the index 0, 1, ...
		PlotInfo addPlot2d(const std::vector<double>& values, const std::string& style, bool first = false, bool second = true);
		/// `count` points (x, y) from `points`; null or a negative count adds nothing.
		PlotInfo addPlot2d(const Eigen::Vector2d* points, int count, const std::string& style, bool first = false, bool second = true);
		/// Pairs of x and y; lists of different lengths add nothing.
		PlotInfo addPlot2d(const std::vector<double>& x, const std::vector<double>& y, const std::string& style, bool first = false, bool second = true);
		/// Pairs of x and y from two one-dimensional tensors; tensors of different lengths add nothing.
		PlotInfo addPlot2d(const Tensor<1>& x, const Tensor<1>& y, const std::string& style, bool first = false, bool second = true);
		/// Appends a value after the plot's last index; false for an unknown id.
		bool addValuePlot2d(int id, double value);
		/// Removes every plot (titles, grid and axes stay).
		void clear();
		const std::vector<Plot>& plots() const { return m_plots; }
		const Plot* plot(int id) const;

		void setTitle(const std::string& title) { m_title = title; }
		const std::string& title() const { return m_title; }
		void setAxisTitles(const std::string& x, const std::string& y);
		const std::string& xTitle() const { return m_xTitle; }
		const std::string& yTitle() const { return m_yTitle; }
		/// Grid lines: major x, minor x, major y, minor y. Major lines lie at round values (1, 2 or 5
		/// times a power of ten, about five across the view), minor lines at a fifth of that step;
		/// on a logarithmic axis major lines lie at the decades and minor ones at 2 to 9 times them.
		void setGrid(bool majorX, bool minorX, bool majorY, bool minorY);
		const std::array<bool, 4>& grid() const { return m_grid; }
		/// Where the grid lines of an axis (0 x, 1 y) lie within the view, in the axis' drawn
		/// values (log10 on a logarithmic axis), whether they are switched on or not.
		std::vector<double> gridLines(int axis, bool minor) const;
		/// Mode bit 1: x logarithmic, bit 2: y logarithmic; `keepRange` is recorded.
		void setLogarithmicAxes(int mode, bool keepRange);
		int logarithmicAxes() const { return m_logMode; }

		GlPlotLegend* legend() const { return m_legend.get(); }

		/// The data range drawn (min x, min y, max x, max y), on logarithmic axes in log10.
		Eigen::Vector4d range() const;
		/// Where a data point lands in normalised device coordinates ([-1, 1]², y up).
		Eigen::Vector2d toDevice(const Eigen::Vector2d& point) const;

	private:
		class Curves;
		std::vector<Plot> m_plots;
		int m_nextId = 0;
		std::string m_title, m_xTitle, m_yTitle;
		std::array<bool, 4> m_grid{false, false, false, false};
		int m_logMode = 0;
		bool m_keepRange = false;
		std::unique_ptr<GlPlotLegend> m_legend;
		std::unique_ptr<Curves> m_curves;
	};

	/// The view widget of a plot; it owns the plot view. `display` and `flag` are kept for the
	/// host's signature (the display adds the view itself through addView). Over the drawn curves
	/// it writes the values of the major grid lines along the bottom and left edges, the axis
	/// titles, the plot's title and the legend's entries in their curves' colours.
	class PlotView : public InteractiveView
	{
		Q_OBJECT
	public:
		PlotView(GlPlotView* plot, DisplayWidgetMulti* display = nullptr, bool flag = false, QWidget* parent = nullptr);
		GlPlotView* plotView() const;

		/// A grid line's label: the value (the power of ten it stands for on a logarithmic axis)
		/// in at most four significant digits.
		static QString axisLabel(double drawnValue, bool logarithmic);

	protected:
		void paintEvent(QPaintEvent* event) override;
	};
}

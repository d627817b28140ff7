#include "gui/HistoryEntryTableModel.h"

#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "registration/XRay2D3DRegistrationHistoryEntry.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTableView>
#include <QWidget>

namespace Kestrion::CT::internal
{
	namespace
	{
		QString phaseText(int phase)
		{
			switch (phase)
			{
			case XRay2D3DRegistrationHistoryEntry::Original: return "Original";
			case XRay2D3DRegistrationHistoryEntry::Initialization: return "Initialization";
			case XRay2D3DRegistrationHistoryEntry::Optimized: return "Optimized";
			default: return "Unknown ";
			}
		}
	}

	HistoryEntryTableModel::HistoryEntryTableModel(XRay2D3DRegistrationAlgorithm* algorithm, QWidget* parent)
		: QAbstractTableModel(parent)
		, m_algorithm(algorithm)
	{
	}

	int HistoryEntryTableModel::rowCount(const QModelIndex&) const { return m_algorithm ? int(m_algorithm->history().size()) : 0; }

	int HistoryEntryTableModel::columnCount(const QModelIndex&) const { return 3; }

	bool HistoryEntryTableModel::holds(const QModelIndex& index) const
	{
		return index.isValid() && index.model() == this && index.row() >= 0 && index.column() >= 0 && index.row() < rowCount();
	}

	QVariant HistoryEntryTableModel::data(const QModelIndex& index, int role) const
	{
		if (role != Qt::DisplayRole || !holds(index))
			return {};
		const XRay2D3DRegistrationHistoryEntry& entry = m_algorithm->history()[size_t(index.row())];
		switch (index.column())
		{
		case 0: return entry.id();
		case 1: return phaseText(entry.computationPhase());
		case 2: return QString::fromStdString(entry.comment());
		default: return {};
		}
	}

	QVariant HistoryEntryTableModel::headerData(int section, Qt::Orientation orientation, int role) const
	{
		if (role != Qt::DisplayRole || orientation != Qt::Horizontal)
			return {};
		switch (section)
		{
		case 0: return tr("ID");
		case 1: return tr("Computation Phase");
		default: return tr("Comment");
		}
	}

	Qt::ItemFlags HistoryEntryTableModel::flags(const QModelIndex& index) const
	{
		Qt::ItemFlags f = QAbstractTableModel::flags(index);
		if (index.column() == 2)
			f |= Qt::ItemIsEditable;
		return f;
	}

	bool HistoryEntryTableModel::setData(const QModelIndex& index, const QVariant& value, int role)
	{
		if (role != Qt::EditRole || index.column() != 2 || !holds(index))
			return false;
		// The comment is the user's label of an entry, not part of the recorded state the
		// registration guards: it is written in place.
		auto& entry = const_cast<XRay2D3DRegistrationHistoryEntry&>(m_algorithm->history()[size_t(index.row())]);
		entry.setComment(value.toString().toUtf8().toStdString());
		return true;
	}

	void HistoryEntryTableModel::update()
	{
		beginResetModel();
		endResetModel();
	}

	bool HistoryEntryTableModel::loadRow(int row)
	{
		if (!m_algorithm || row < 0 || row >= rowCount())
			return false;
		// Entries may share an id: the registration loads the first entry that has it.
		return m_algorithm->loadHistory(m_algorithm->history()[size_t(row)].id());
	}

	QTableView* HistoryEntryTableModel::createTableView()
	{
		auto* table = new QTableView;
		table->setModel(this);
		table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
		table->setSelectionBehavior(QAbstractItemView::SelectItems);
		table->setSelectionMode(QAbstractItemView::SingleSelection);
		connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this](const QItemSelection& selected, const QItemSelection&) {
			const QModelIndexList indexes = selected.indexes();
			if (indexes.size() == 1)
				loadRow(indexes.front().row());
		});
		return table;
	}
}

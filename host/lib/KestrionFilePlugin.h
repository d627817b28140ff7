#pragma once
// A plug-in's share of the host data file: it claims data objects on saving (a non-zero block
// type), creates an empty object for its block type on loading, and writes and reads its own part
// of the block after the host's part (see KestrionFile.h).
//
// Results of save and load: 0 on success, non-zero on failure. A failed load makes the host drop
// the half-read object, so the plug-in may leave it in any state.
#include <iosfwd>
#include <memory>

namespace Kestrion
{
	class Data;
	class Progress;
	class Properties;

	class KestrionFilePlugin
	{
	public:
		/// Host flag bits or-ed into block types.
		enum BlockFlags : unsigned
		{
			NotAllEqual = 0x80,   ///< the set's images differ in layout
			HasTimestamps = 0x100 ///< the set's frames carry time stamps
		};

		virtual ~KestrionFilePlugin() = default;

		/// A new, empty data object for a block of `type`, or null when the type is not this plug-in's.
		/// `version` is the block's format version (never 0 for blocks written by this host).
		virtual std::unique_ptr<Data> loadInstance(unsigned type, unsigned version) = 0;
		/// The block type under which the data is saved, 0 when the plug-in does not claim it.
		virtual unsigned saveType(const Data* data) = 0;
		/// Reads the plug-in's part of a block into `data`, made by loadInstance and filled with the host's part.
		virtual int load(unsigned version, Data* data, std::istream& in, Progress* progress) = 0;
		/// Writes the plug-in's part of a block.
		virtual int save(const Data* data, std::ostream& out, Progress* progress) = 0;

		/// Extra host properties saved with the block; none by default.
		virtual std::unique_ptr<Properties> customPropertiesToSave(const Data* data);
		virtual void loadCustomProperties(Data* data, const Properties& properties);
		virtual void applyFlipToEnsureConsistency(Data*) {}
		virtual void beginBlockWrite() {}
		virtual void endBlockWrite() {}
		virtual void beginBlockRead() {}
		virtual void endBlockRead() {}
		virtual void setBlockType(unsigned) {}
	};
}

-- Dining tables, their open orders, discounts, and the receipts of sales.

-- `table` is a reserved word: always write it quoted. `number` is text, while
-- cart lines and receipts carry the table number as an integer.
CREATE TABLE IF NOT EXISTS `table` (
  `id`         INT         NOT NULL AUTO_INCREMENT,
  `number`     VARCHAR(10) NOT NULL,
  `status`     VARCHAR(20) NULL,
  `created_at` DATETIME    NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `number` (`number`)
) ENGINE=InnoDB;

-- An open line of a dining table's order, until the table checks out.
CREATE TABLE IF NOT EXISTS `cart_item` (
  `id`           INT    NOT NULL AUTO_INCREMENT,
  `table_number` INT    NOT NULL,
  `product_id`   INT    NOT NULL,
  `quantity`     INT    NOT NULL,
  `price`        DOUBLE NOT NULL,
  PRIMARY KEY (`id`),
  KEY `ix_cart_item_table_number` (`table_number`),
  FOREIGN KEY (`product_id`) REFERENCES `product` (`id`)
) ENGINE=InnoDB;

-- How many times a table's open order or state has changed: raised under the
-- table's cart lock in the transaction of each change, so that a screen shown
-- a table's lines with their revision never takes an older state for a newer.
-- A table that never changed has no row (revision 0).
CREATE TABLE IF NOT EXISTS `table_revision` (
  `table_number` INT    NOT NULL,
  `revision`     BIGINT NOT NULL,
  PRIMARY KEY (`table_number`)
) ENGINE=InnoDB;

CREATE TABLE IF NOT EXISTS `discount` (
  `id`         INT         NOT NULL AUTO_INCREMENT,
  `name`       VARCHAR(50) NOT NULL,
  `percentage` DOUBLE      NOT NULL,
  `active`     TINYINT(1)  NULL,
  `created_at` DATETIME    NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB;

-- One checkout. `discount` is an amount of money; table_number 0 is the
-- counter. `statust` is the table-service state ("active", "ended").
-- The reports sum a range of days from `ix_receipt_created_sums` alone, and
-- find the cancelled receipts by `ix_receipt_status`.
CREATE TABLE IF NOT EXISTS `receipt` (
  `id`               INT         NOT NULL AUTO_INCREMENT,
  `order_code`       VARCHAR(10) NOT NULL,
  `table_number`     INT         NOT NULL,
  `user_id`          INT         NOT NULL,
  `subtotal`         DOUBLE      NOT NULL,
  `discount`         DOUBLE      NOT NULL,
  `total`            DOUBLE      NOT NULL,
  `status`           VARCHAR(20) NULL,
  `cancelled_amount` DOUBLE      NULL,
  `created_at`       DATETIME    NULL,
  `statust`          VARCHAR(20) NULL,
  `service_type`     VARCHAR(20) NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `order_code` (`order_code`),
  KEY `ix_receipt_created_at` (`created_at`),
  KEY `ix_receipt_created_sums` (`created_at`, `status`, `user_id`, `subtotal`, `discount`, `total`, `cancelled_amount`),
  KEY `ix_receipt_status` (`status`),
  FOREIGN KEY (`user_id`) REFERENCES `user` (`id`)
) ENGINE=InnoDB;

-- A sold line; the product is named, not referenced. The reports read the
-- lines of a range of receipts from `ix_receipt_item_lines`, the quantities
-- per name of the whole history from `ix_receipt_item_name`, and cancelled or
-- returned lines by `ix_receipt_item_status`, without the rows themselves.
CREATE TABLE IF NOT EXISTS `receipt_item` (
  `id`           INT          NOT NULL AUTO_INCREMENT,
  `receipt_id`   INT          NOT NULL,
  `product_name` VARCHAR(100) NOT NULL,
  `quantity`     INT          NOT NULL,
  `price`        DOUBLE       NOT NULL,
  `status`       VARCHAR(20)  NULL,
  `cancelled_at` DATETIME     NULL,
  PRIMARY KEY (`id`),
  KEY `ix_receipt_item_lines` (`receipt_id`, `status`, `product_name`, `quantity`, `price`),
  KEY `ix_receipt_item_name` (`product_name`, `status`, `quantity`),
  KEY `ix_receipt_item_status` (`status`, `cancelled_at`, `receipt_id`, `quantity`, `price`),
  FOREIGN KEY (`receipt_id`) REFERENCES `receipt` (`id`)
) ENGINE=InnoDB;

-- A return of units of a receipt line: how many were taken back and how many
-- the line kept (0: the whole line went back and reads "cancelled"), so the
-- receipt can still show what was sold.
CREATE TABLE IF NOT EXISTS `receipt_return` (
  `id`              INT      NOT NULL AUTO_INCREMENT,
  `receipt_item_id` INT      NOT NULL,
  `quantity`        INT      NOT NULL,
  `kept`            INT      NOT NULL,
  `returned_at`     DATETIME NULL,
  PRIMARY KEY (`id`),
  KEY `ix_receipt_return_item` (`receipt_item_id`)
) ENGINE=InnoDB;
